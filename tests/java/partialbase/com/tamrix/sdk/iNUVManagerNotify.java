package com.tamrix.sdk;

/**
 * Test stand-in for the SDK's callback base class, put ahead of the SDK on a scenario JVM's
 * class path: the same class without ICMErrorOccurredCallback, as an older or trimmed Java
 * side would be. Connecting reports the missing callback instead of throwing it.
 */
public class iNUVManagerNotify {
  private transient long cPtr;
  protected transient boolean cMemOwn;

  protected iNUVManagerNotify(long cPtr, boolean cMemoryOwn) {
    this.cMemOwn = cMemoryOwn;
    this.cPtr = cPtr;
  }

  public iNUVManagerNotify() {
    this(nuvJNI.new_iNUVManagerNotify(), true);
    try {
      nuvJNI.iNUVManagerNotify_director_connect(this, cPtr, cMemOwn, true);
    } catch (NoSuchMethodError e) {
      System.out.println("connect stopped at: " + e.getMessage());
    }
  }

  protected static long getCPtr(iNUVManagerNotify obj) {
    return (obj == null) ? 0 : obj.cPtr;
  }

  /** Deletes the native callback object if this proxy owns it. */
  public synchronized void delete() {
    if (cPtr != 0) {
      if (cMemOwn) {
        cMemOwn = false;
        nuvJNI.delete_iNUVManagerNotify(cPtr);
      }
      cPtr = 0;
    }
  }

  /** Called by the native side when its object goes: forget it. */
  protected void directorDisconnect() {
    cMemOwn = false;
    delete();
  }

  /** Java stops owning the native object; the native side then keeps this object alive. */
  public void releaseOwnership() {
    cMemOwn = false;
    nuvJNI.iNUVManagerNotify_change_ownership(this, cPtr, false);
  }

  /** Java owns the native object again; the native side holds this object weakly. */
  public void takeOwnership() {
    cMemOwn = true;
    nuvJNI.iNUVManagerNotify_change_ownership(this, cPtr, true);
  }

  public void HttpsDataReceivedCallback(String data) {
    nuvJNI.iNUVManagerNotify_HttpsDataReceivedCallback(cPtr, this, data);
  }

  public void HttpsErrorOccurredCallback(int code, String data) {
    nuvJNI.iNUVManagerNotify_HttpsErrorOccurredCallback(cPtr, this, code, data);
  }
}
