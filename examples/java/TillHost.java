// TillHost: a day at the till in Java, the same road as examples/cpp/till_host.cpp. A card
// sale, a tip on it, a partial refund of it, a keyed sale voided again, and the batch close,
// one after the other on one manager:
//
//   java -cp nuvsdk.jar:. -Dcom.tamrix.sdk.library=/path/libnuvsdk.so TillHost GATEWAY_URL
//
// The application directory comes from NUVSDK_APP_DIR. Every request carries a trace number
// of its own ("SourceTraceNum"); every follow-up names its transaction by the newest
// "NewGTRC" the till got for it (after the tip, the tip's). Prints what each step answered
// (never the card data a response may hold), the sale's receipt details and the batch
// totals, compared with the till's own. Exits 0 when every step ended as expected and the
// totals agree, 1 otherwise, 2 when a request got no answer, 64 on wrong usage.
import com.tamrix.sdk.iNUVManager;
import com.tamrix.sdk.iNUVManagerNotify;
import com.tamrix.sdk.nuvJNI;

import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

public final class TillHost {
  private static final String MERCHANT =
      "\"GMID\":\"example-merchant\",\"GTID\":\"example-till\",\"GMPW\":\"example-password\"";

  /** One callback's outcome: code -1 for HttpsDataReceivedCallback. */
  private static final class Outcome {
    final int code;
    final String response;

    Outcome(int code, String response) {
      this.code = code;
      this.response = response;
    }
  }

  private final BlockingQueue<Outcome> outcomes = new LinkedBlockingQueue<>();
  private final String url;
  private final long traceBase = System.currentTimeMillis() / 1000 * 100;
  private int traceCount;
  private iNUVManager manager;
  boolean asExpected = true;
  boolean answered = true;

  private TillHost(String url) {
    this.url = url;
  }

  /** The value of one key of a response (a flat JSON object of strings), or "". */
  private static String field(String json, String key) {
    Matcher m = Pattern.compile("\"" + Pattern.quote(key) + "\":\"((?:[^\"\\\\]|\\\\.)*)\"").matcher(json);
    return m.find() ? m.group(1).replaceAll("\\\\(.)", "$1") : "";
  }

  private static void printKeys(String response, String... keys) {
    for (String key : keys) {
      String value = field(response, key);
      if (!value.isEmpty()) {
        System.out.println("  " + key + ": " + value);
      }
    }
  }

  /**
   * Posts one step with a trace number of its own and waits for its one callback. Prints what
   * the till keeps of the answer, never the whole response (a keyed sale's holds the expiry).
   */
  private String step(String name, String keys) throws InterruptedException {
    String trace = Long.toString(traceBase + ++traceCount);
    manager.postTransactionToUrl(url, "{" + MERCHANT + "," + keys + ",\"SourceTraceNum\":\"" + trace + "\"}");
    // A card sale may wait a minute for the card, then the gateway and the pinpad.
    Outcome outcome = outcomes.poll(180, TimeUnit.SECONDS);
    if (outcome == null) {
      System.out.println(name + " (trace " + trace + "): no answer");
      answered = false;
      return "";
    }
    boolean approved = outcome.code < 0 && field(outcome.response, nuvJNI._Status__get()).equals(nuvJNI._SUCCESS__get());
    System.out.println(name + " (trace " + trace + "): " + (approved ? "approved" : "not approved") + ", code " + outcome.code);
    printKeys(outcome.response, nuvJNI._Status__get(), nuvJNI._ErrorCode__get(), nuvJNI._ResponseText__get(),
        nuvJNI._AuthCode__get(), nuvJNI._AuthAmt__get(), nuvJNI._NewGTRC__get(), nuvJNI._SourceTraceNum__get());
    if (!approved || !field(outcome.response, nuvJNI._SourceTraceNum__get()).equals(trace)) {
      asExpected = false;
    }
    return outcome.response;
  }

  private void run() throws InterruptedException {
    // Held in a local for the whole run: the native side keeps only a weak reference.
    iNUVManagerNotify notify = new iNUVManagerNotify() {
      @Override
      public void HttpsDataReceivedCallback(String data) {
        outcomes.add(new Outcome(-1, data));
      }

      @Override
      public void HttpsErrorOccurredCallback(int code, String data) {
        outcomes.add(new Outcome(code, data));
      }

      @Override
      public void ICMErrorOccurredCallback(int code, String data) {
        outcomes.add(new Outcome(code, data));
      }
    };
    manager = iNUVManager.createNUVManager();
    manager.initWithDelegate(notify);
    long ownTotal = 0; // what the batch must settle: approvals, less refunds and voids
    int ownCount = 0;
    String gtrc = nuvJNI._GTRC__get();

    // 1. A card sale on the pinpad, and its receipt details.
    String sale = step("sale", "\"TransType\":\"Sale\",\"MainAmt\":\"2500\"");
    System.out.println("receipt of the sale:");
    printKeys(sale, nuvJNI._CardNum__get(), nuvJNI._ReceiptAppLabel__get(), nuvJNI._ReceiptAID__get(),
        nuvJNI._ReceiptVerification__get(), nuvJNI._ReceiptCryptogramType__get(), nuvJNI._ReceiptCryptogram__get(),
        nuvJNI._ReceiptTVR__get(), nuvJNI._ReceiptTSI__get());
    String saleReference = field(sale, nuvJNI._NewGTRC__get());
    ownTotal += 2500;
    ownCount++;

    // 2. The tip, by the sale's reference; its "NewGTRC" is the sale's newest.
    if (answered) {
      String tip = step("tip", "\"TransType\":\"AddTip\",\"TipAmt\":\"300\",\"" + gtrc + "\":\"" + saleReference + "\"");
      if (!field(tip, nuvJNI._NewGTRC__get()).isEmpty()) {
        saleReference = field(tip, nuvJNI._NewGTRC__get());
      }
      ownTotal += 300;
    }
    // 3. A partial refund, by the sale's newest reference (the tip's).
    if (answered) {
      step("refund", "\"TransType\":\"Refund\",\"MainAmt\":\"800\",\"" + gtrc + "\":\"" + saleReference + "\"");
      ownTotal -= 800;
      ownCount++;
    }
    // 4. A keyed sale, and its void by the keyed sale's own reference.
    if (answered) {
      String keyed = step("keyed sale", "\"TransType\":\"Sale\",\"MainAmt\":\"1800\",\"AccountNum\":\"4111111111111111\","
          + "\"ExpDate\":\"1230\",\"Medium\":\"Credit\"");
      if (answered) {
        step("void of the keyed sale",
            "\"TransType\":\"Void\",\"" + gtrc + "\":\"" + field(keyed, nuvJNI._NewGTRC__get()) + "\"");
      }
    }
    // 5. The batch close: the gateway's totals of this merchant's terminal, against the till's.
    if (answered) {
      String batch = step("batch", "\"TransType\":\"Batch\"");
      printKeys(batch, nuvJNI._BatchNum__get(), nuvJNI._BatchCount__get(), nuvJNI._BatchAmt__get());
      boolean agree = field(batch, nuvJNI._BatchCount__get()).equals(Integer.toString(ownCount))
          && field(batch, nuvJNI._BatchAmt__get()).equals(Long.toString(ownTotal));
      System.out.println("batch totals " + (agree ? "agree with" : "differ from") + " the till's own (" + ownCount
          + ", " + ownTotal + ")");
      asExpected = asExpected && agree;
    }
    iNUVManager.destroyNUVManager(manager);
    notify.delete();
  }

  public static void main(String[] args) throws InterruptedException {
    if (args.length != 1) {
      System.err.println("usage: TillHost GATEWAY_URL");
      System.exit(64);
    }
    TillHost till = new TillHost(args[0]);
    till.run();
    System.exit(!till.answered ? 2 : till.asExpected ? 0 : 1);
  }
}
