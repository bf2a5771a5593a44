package com.tamrix.sdk;

/** The test library that plays the SDK's native threads (see native/nativeprobe.cpp). */
final class NativeProbe {
  private NativeProbe() {}

  static native String[] bondedAddresses();

  static native boolean callbackFromNativeThread(long notify, boolean attachFirst);
}
