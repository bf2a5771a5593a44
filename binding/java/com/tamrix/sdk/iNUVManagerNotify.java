package com.tamrix.sdk;

/**
 * Receives the outcome of every transaction. Subclass it and override the callbacks; they
 * run on threads of the SDK, possibly two at once. A callback the subclass does not
 * override is not delivered (the SDK raises a RuntimeException on its own thread instead).
 *
 * <p>The native side holds this object weakly: keep a reference to it for as long as the
 * manager may call it back, and call {@link #delete} when it is no longer needed.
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
    nuvJNI.iNUVManagerNotify_director_connect(this, cPtr, cMemOwn, true);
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

  public void ICMErrorOccurredCallback(int code, String data) {
    nuvJNI.iNUVManagerNotify_ICMErrorOccurredCallback(cPtr, this, code, data);
  }

  /**
   * What the pinpad and the SDK are doing while a transaction runs: one flat JSON object of
   * strings ("Step", "SourceTraceNum", optional "Text" and "TimeoutSeconds"; the steps are
   * listed in nuvsdk.h and the README). Events of one transaction come in order, on an SDK
   * thread, before its callback. Optional: only a subclass that overrides this method
   * receives them; by default it does nothing.
   */
  public void TransactionProgress(String json) {
  }
}
