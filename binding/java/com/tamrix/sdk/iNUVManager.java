package com.tamrix.sdk;

/**
 * A payment manager of the SDK. Create one with {@link #createNUVManager()}, give it a
 * callback object with {@link #initWithDelegate} before the first post, and end it with
 * {@link #destroyNUVManager} (or {@link #delete}). Every post returns at once; its outcome
 * arrives later on the callback object, on a thread of the SDK.
 */
public class iNUVManager {
  private transient long cPtr;
  protected transient boolean cMemOwn;

  protected iNUVManager(long cPtr, boolean cMemoryOwn) {
    this.cMemOwn = cMemoryOwn;
    this.cPtr = cPtr;
  }

  protected static long getCPtr(iNUVManager obj) {
    return (obj == null) ? 0 : obj.cPtr;
  }

  /** A new manager, owned by the caller. */
  public static iNUVManager createNUVManager() {
    return new iNUVManager(nuvJNI.createNUVManager(), true);
  }

  /** Ends the manager; no callback follows once this has returned. Nothing for null. */
  public static void destroyNUVManager(iNUVManager manager) {
    if (manager != null) {
      manager.destroy();
    }
  }

  private synchronized void destroy() {
    if (cPtr != 0) {
      if (cMemOwn) {
        cMemOwn = false;
        nuvJNI.destroyNUVManager(cPtr);
      }
      cPtr = 0;
    }
  }

  /** Deletes the native manager if this proxy owns it. */
  public synchronized void delete() {
    if (cPtr != 0) {
      if (cMemOwn) {
        cMemOwn = false;
        nuvJNI.delete_iNUVManager(cPtr);
      }
      cPtr = 0;
    }
  }

  /**
   * The object that receives the callbacks, and the progress events when its class
   * overrides {@link iNUVManagerNotify#TransactionProgress}; keep it referenced while
   * transactions run.
   */
  public void initWithDelegate(iNUVManagerNotify delegate) {
    nuvJNI.iNUVManager_initWithDelegate(cPtr, this, iNUVManagerNotify.getCPtr(delegate), delegate);
    nuvJNI.iNUVManager_setProgressDelegate(cPtr, this, iNUVManagerNotify.getCPtr(delegate), delegate);
  }

  public void postTransactionToUrl(String url, String json) {
    nuvJNI.iNUVManager_postTransactionToUrl(cPtr, this, url, json);
  }

  public void enableRushMode(String url, int reserved1, int reserved2) {
    nuvJNI.iNUVManager_enableRushMode(cPtr, this, url, reserved1, reserved2);
  }

  public void disableRushMode() {
    nuvJNI.iNUVManager_disableRushMode(cPtr, this);
  }

  public void postTransactionInRushMode(String json) {
    nuvJNI.iNUVManager_postTransactionInRushMode(cPtr, this, json);
  }

  /**
   * The operator's cancel of the transaction in progress whose request had this
   * "SourceTraceNum" (null or "": the card transaction that holds the pinpad). Returns 1 when
   * the cancel was taken: the transaction then ends with ICMErrorOccurredCallback 151, its one
   * callback; a progress event "Cancelling" follows. Returns 0 when there is nothing to
   * cancel: no such transaction, one already ending or past "CompletingOnPinpad", or a
   * request the gateway alone answers. Returns at once; call it from any thread, also from a
   * callback or a progress event.
   */
  public int cancelTransaction(String sourceTraceNum) {
    return nuvJNI.iNUVManager_cancelTransaction(cPtr, this, sourceTraceNum);
  }
}
