package android.content.pm;

/** Stand-in: the one field the SDK reads. */
public class ApplicationInfo {
  public String nativeLibraryDir;
}
