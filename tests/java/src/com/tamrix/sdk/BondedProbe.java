package com.tamrix.sdk;

/** The test library's entry into the SDK's Android bonded-device lookup. */
final class BondedProbe {
  private BondedProbe() {}

  static native String[] bondedAddresses();
}
