package com.tamrix.sdk;

import java.util.Arrays;

/**
 * Runs one platform scenario in a JVM of its own (the core application, and the Bluetooth
 * adapter, are looked up once per process) and prints what it saw; the test reads the
 * output together with the SDK's log.
 *
 *   PlatformScenario apppath   starts a manager (the SDK's core application asks for the
 *                              application directory) and prints "manager created"
 *   PlatformScenario kinds <probe library>
 *                              callbacks to an object that does not override them and to a
 *                              collected one, from native threads not attached before
 *   PlatformScenario bonded <probe library>
 *                              asks for the bonded devices twice and prints the answers
 *   PlatformScenario partialbase <probe library>
 *                              with a callback base class that lacks ICMErrorOccurredCallback
 *                              ahead on the class path: callbacks of the two it has
 *   PlatformScenario sale <gateway url>
 *                              posts a card sale (the pinpad named by the application
 *                              directory's settings) and prints the callback it receives;
 *                              then, with a callback class that overrides TransactionProgress,
 *                              a second sale whose progress events it prints as they come
 */
public final class PlatformScenario {
  private PlatformScenario() {}

  static long collectedDelegate() throws InterruptedException {
    iNUVManagerNotify notify = new iNUVManagerNotify() {
      @Override
      public void HttpsDataReceivedCallback(String data) {
        System.out.println("delivered to a collected object");
      }
    };
    long address = iNUVManagerNotify.getCPtr(notify);
    java.lang.ref.WeakReference<Object> ref = new java.lang.ref.WeakReference<>(notify);
    notify = null;
    for (int i = 0; i < 100 && ref.get() != null; ++i) {
      System.gc();
      Thread.sleep(20);
    }
    if (ref.get() != null) {
      throw new IllegalStateException("callback object not collected");
    }
    return address;
  }

  /** Overrides the three callbacks, not TransactionProgress; queues what it receives. */
  static class SaleOutcome extends iNUVManagerNotify {
    final java.util.concurrent.BlockingQueue<String> queue = new java.util.concurrent.LinkedBlockingQueue<>();

    @Override
    public void HttpsDataReceivedCallback(String data) {
      queue.add("callback: data 0 " + data);
    }

    @Override
    public void HttpsErrorOccurredCallback(int code, String data) {
      queue.add("callback: https " + code + " " + data);
    }

    @Override
    public void ICMErrorOccurredCallback(int code, String data) {
      queue.add("callback: icm " + code + " " + data);
    }
  }

  /**
   * Posts one card sale with trace number `trace` (an approved one holds its number) and
   * prints what the delegate received up to the callback.
   */
  static void sale(String url, SaleOutcome notify, String name, String trace) throws InterruptedException {
    iNUVManager manager = iNUVManager.createNUVManager();
    manager.initWithDelegate(notify);
    System.out.println(name);
    manager.postTransactionToUrl(url,
        "{\"GMID\":\"m\",\"GTID\":\"t\",\"GMPW\":\"p\",\"TransType\":\"Sale\",\"MainAmt\":\"1000\",\"SourceTraceNum\":\""
            + trace + "\"}");
    while (true) {
      String line = notify.queue.poll(60, java.util.concurrent.TimeUnit.SECONDS);
      System.out.println(line == null ? "no callback" : line);
      if (line == null || line.startsWith("callback: ")) {
        break;
      }
    }
    // Anything late would show here.
    Thread.sleep(50);
    for (String late = notify.queue.poll(); late != null; late = notify.queue.poll()) {
      System.out.println("late: " + late);
    }
    iNUVManager.destroyNUVManager(manager);
    notify.delete();
  }

  /**
   * Posts a card sale whose card never comes, cancels it during the card wait through
   * iNUVManager.cancelTransaction and prints each cancel's return value, the progress events
   * and the callback.
   */
  static void cancel(String url) throws InterruptedException {
    final SaleOutcome notify = new SaleOutcome() {
      @Override
      public void TransactionProgress(String json) {
        queue.add("progress event: " + json);
      }
    };
    iNUVManager manager = iNUVManager.createNUVManager();
    manager.initWithDelegate(notify);
    System.out.println("cancel without transaction: " + manager.cancelTransaction(null));
    manager.postTransactionToUrl(url,
        "{\"GMID\":\"m\",\"GTID\":\"t\",\"GMPW\":\"p\",\"TransType\":\"Sale\",\"MainAmt\":\"1000\",\"SourceTraceNum\":\"J-2\"}");
    while (true) {
      String line = notify.queue.poll(60, java.util.concurrent.TimeUnit.SECONDS);
      System.out.println(line == null ? "no callback" : line);
      if (line == null || line.startsWith("callback: ")) {
        break;
      }
      if (line.contains("\"Step\":\"WaitingForCard\"")) {
        System.out.println("cancel unknown: " + manager.cancelTransaction("J-999"));
        System.out.println("cancel: " + manager.cancelTransaction("J-2"));
      }
    }
    System.out.println("cancel after end: " + manager.cancelTransaction("J-2"));
    iNUVManager.destroyNUVManager(manager);
    notify.delete();
  }

  public static void main(String[] args) throws Exception {
    switch (args[0]) {
      case "apppath": {
        System.load(System.getProperty("nuvsdk.library"));
        iNUVManager manager = iNUVManager.createNUVManager();
        System.out.println("manager created");
        iNUVManager.destroyNUVManager(manager);
        break;
      }
      case "kinds": {
        // Callbacks that cannot be delivered, made from native threads the binding attaches.
        System.load(System.getProperty("nuvsdk.library"));
        System.load(args[1]);
        Thread.setDefaultUncaughtExceptionHandler((t, e) -> System.out.println("uncaught: " + e));
        iNUVManagerNotify plain = new iNUVManagerNotify();
        NativeProbe.callbackFromNativeThread(iNUVManagerNotify.getCPtr(plain), 2, false);
        long collected = collectedDelegate();
        NativeProbe.callbackFromNativeThread(collected, 0, false);
        System.out.println("callbacks made");
        break;
      }
      case "partialbase": {
        System.load(System.getProperty("nuvsdk.library"));
        System.load(args[1]);
        Thread.setDefaultUncaughtExceptionHandler((t, e) -> System.out.println("uncaught: " + e));
        iNUVManagerNotify notify = new iNUVManagerNotify() {
          @Override
          public void HttpsDataReceivedCallback(String data) {
            System.out.println("data delivered");
          }

          @Override
          public void HttpsErrorOccurredCallback(int code, String data) {
            System.out.println("https error delivered");
          }
        };
        NativeProbe.callbackFromNativeThread(iNUVManagerNotify.getCPtr(notify), 0, false);
        NativeProbe.callbackFromNativeThread(iNUVManagerNotify.getCPtr(notify), 1, false);
        System.out.println("callbacks made");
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
      case "sale": {
        System.load(System.getProperty("nuvsdk.library"));
        sale(args[1], new SaleOutcome(), "first sale", "J-0");
        // Progress lines go into the same queue as the callback, so their order is kept.
        final SaleOutcome withProgress = new SaleOutcome() {
          @Override
          public void TransactionProgress(String json) {
            queue.add("progress event: " + json);
          }
        };
        sale(args[1], withProgress, "second sale", "J-1");
        break;
      }
      case "cancel": {
        System.load(System.getProperty("nuvsdk.library"));
        cancel(args[1]);
        break;
      }
      default:
        throw new IllegalArgumentException(args[0]);
    }
    System.out.flush();
  }
}
