package android.bluetooth;

/** Stand-in for the framework's Bluetooth device. */
public class BluetoothDevice {
  public static final int BOND_NONE = 10;
  public static final int BOND_BONDING = 11;
  public static final int BOND_BONDED = 12;

  private final String name;
  private final String address;
  private final int bondState;

  BluetoothDevice(String name, String address, int bondState) {
    this.name = name;
    this.address = address;
    this.bondState = bondState;
  }

  public int getBondState() {
    return bondState;
  }

  public String getName() {
    return name;
  }

  public String getAddress() {
    return address;
  }
}
