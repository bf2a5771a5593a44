package android.bluetooth;

import java.util.LinkedHashSet;
import java.util.Set;

/** Stand-in for the framework's Bluetooth adapter. The system property nuvtest.bluetooth
 * chooses the devices or the failure. */
public class BluetoothAdapter {
  /** How often the SDK asked for the default adapter. */
  public static int defaultAdapterCalls;

  public static BluetoothAdapter getDefaultAdapter() {
    ++defaultAdapterCalls;
    return "noAdapter".equals(System.getProperty("nuvtest.bluetooth")) ? null : new BluetoothAdapter();
  }

  public Set<BluetoothDevice> getBondedDevices() {
    String scenario = System.getProperty("nuvtest.bluetooth", "");
    Set<BluetoothDevice> devices = new LinkedHashSet<>();
    switch (scenario) {
      case "bondedThrows":
        throw new SecurityException("stand-in: BLUETOOTH_CONNECT not granted");
      case "none":
        break;
      default:
        // Two bonded pinpads with a device that is only being bonded between them.
        devices.add(new BluetoothDevice("iPP320 first", "00:11:22:33:44:55", BluetoothDevice.BOND_BONDED));
        devices.add(new BluetoothDevice("headset", "66:77:88:99:AA:BB", BluetoothDevice.BOND_BONDING));
        devices.add(new BluetoothDevice("iPP350 second", "CC:DD:EE:FF:00:11", BluetoothDevice.BOND_BONDED));
        break;
    }
    return devices;
  }
}
