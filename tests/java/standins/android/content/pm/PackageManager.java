package android.content.pm;

/** Stand-in for the framework's package manager. */
public class PackageManager {
  public static class NameNotFoundException extends Exception {
    private static final long serialVersionUID = 1L;

    public NameNotFoundException(String name) {
      super(name);
    }
  }

  public PackageInfo getPackageInfo(String packageName, int flags) throws NameNotFoundException {
    if ("packageInfoThrows".equals(System.getProperty("nuvtest.android"))) {
      throw new NameNotFoundException(packageName);
    }
    if (!"com.tamrix.standin".equals(packageName) || flags != 0) {
      throw new IllegalArgumentException("stand-in: unexpected arguments " + packageName + " " + flags);
    }
    PackageInfo info = new PackageInfo();
    if (!"noApplicationInfo".equals(System.getProperty("nuvtest.android"))) {
      info.applicationInfo = new ApplicationInfo();
      info.applicationInfo.nativeLibraryDir = System.getProperty("nuvtest.libdir");
    }
    return info;
  }
}
