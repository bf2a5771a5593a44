package android.app;

import android.content.pm.PackageManager;

/** Stand-in for the framework's activity: the two calls the SDK makes on it. The system
 * property nuvtest.android chooses which step fails. */
public class Activity {
  public PackageManager getPackageManager() {
    return "noPackageManager".equals(System.getProperty("nuvtest.android")) ? null : new PackageManager();
  }

  public String getPackageName() {
    if ("packageNameThrows".equals(System.getProperty("nuvtest.android"))) {
      throw new IllegalStateException("stand-in: no package name");
    }
    return "com.tamrix.standin";
  }
}
