package com.tamrix.sdk;

import java.util.Arrays;

/**
 * Runs one platform scenario in a JVM of its own (the core application, and the Bluetooth
 * adapter, are looked up once per process) and prints what it saw; the test reads the
 * output together with the SDK's log.
 *
 *   PlatformScenario apppath   starts a manager (the SDK's core application asks for the
 *                              application directory) and prints "manager created"
 *   PlatformScenario bonded <probe library>
 *                              asks for the bonded devices twice and prints the answers
 */
public final class PlatformScenario {
  private PlatformScenario() {}

  public static void main(String[] args) throws Exception {
    switch (args[0]) {
      case "apppath": {
        System.load(System.getProperty("nuvsdk.library"));
        iNUVManager manager = iNUVManager.createNUVManager();
        System.out.println("manager created");
        iNUVManager.destroyNUVManager(manager);
        break;
      }
      case "bonded": {
        System.load(args[1]);
        for (int i = 0; i < 2; ++i) {
          String[] found = NativeProbe.bondedAddresses();
          System.out.println("bonded: " + (found == null ? "failed" : Arrays.toString(found)));
        }
        System.out.println("adapter lookups: " + Class.forName("android.bluetooth.BluetoothAdapter")
            .getField("defaultAdapterCalls").getInt(null));
        break;
      }
      default:
        throw new IllegalArgumentException(args[0]);
    }
    System.out.flush();
  }
}
