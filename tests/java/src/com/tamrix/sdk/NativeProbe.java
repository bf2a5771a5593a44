package com.tamrix.sdk;

/** The test library that plays the SDK's native threads (see native/nativeprobe.cpp). */
final class NativeProbe {
  private NativeProbe() {}

  static native String[] bondedAddresses();

  /** which: 0 data, 1 HTTPS error, 2 ICM error (code 7). */
  static native boolean callbackFromNativeThread(long notify, int which, boolean attachFirst);
}
