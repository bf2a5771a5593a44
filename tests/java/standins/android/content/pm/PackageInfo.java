package android.content.pm;

/** Stand-in: the one field the SDK reads. */
public class PackageInfo {
  public ApplicationInfo applicationInfo;
}
