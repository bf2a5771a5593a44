package org.qtproject.qt5.android;

import android.app.Activity;

/** Stand-in for Qt for Android's class that hands out the running activity. */
public class QtNative {
  private static final Activity ACTIVITY = new Activity();

  public static Activity activity() {
    return "noActivity".equals(System.getProperty("nuvtest.android")) ? null : ACTIVITY;
  }
}
