// SaleHost: the smallest complete Java POS host. Posts one card sale and prints the response,
// then the chip card's receipt details it carries.
//
//   java -cp nuvsdk.jar:. -Dcom.tamrix.sdk.library=/path/libnuvsdk.so SaleHost GATEWAY_URL
//
// The application directory comes from NUVSDK_APP_DIR (conf/nuvsdk.ini and the certificates
// it names). Exits 0 when the sale was approved, 1 when it ended otherwise, 2 without answer.
import com.tamrix.sdk.iNUVManager;
import com.tamrix.sdk.iNUVManagerNotify;
import com.tamrix.sdk.nuvJNI;

import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

public final class SaleHost {
  private SaleHost() {}

  /** One callback's outcome: code -1 for HttpsDataReceivedCallback. */
  private static final class Outcome {
    final int code;
    final String response;

    Outcome(int code, String response) {
      this.code = code;
      this.response = response;
    }
  }

  /** The value of one key of a response (a flat JSON object of strings), or null. */
  private static String field(String json, String key) {
    Matcher m = Pattern.compile("\"" + Pattern.quote(key) + "\":\"((?:[^\"\\\\]|\\\\.)*)\"").matcher(json);
    return m.find() ? m.group(1).replaceAll("\\\\(.)", "$1") : null;
  }

  /**
   * What a chip receipt prints of the card: each piece under its own key, left out when the
   * card did not say (a card read from its stripe has none).
   */
  private static void printReceiptDetails(String response) {
    String[] keys = {
      nuvJNI._ReceiptAppLabel__get(), nuvJNI._ReceiptAID__get(), nuvJNI._ReceiptVerification__get(),
      nuvJNI._ReceiptCryptogramType__get(), nuvJNI._ReceiptCryptogram__get(), nuvJNI._ReceiptTVR__get(),
      nuvJNI._ReceiptTSI__get()
    };
    for (String key : keys) {
      String value = field(response, key);
      if (value != null) {
        System.out.println(key + ": " + value);
      }
    }
  }

  public static void main(String[] args) throws InterruptedException {
    if (args.length != 1) {
      System.err.println("usage: SaleHost GATEWAY_URL");
      System.exit(64);
    }
    // The callbacks come on SDK threads; the queue hands the outcome to this one.
    final BlockingQueue<Outcome> outcomes = new LinkedBlockingQueue<>();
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
    iNUVManager manager = iNUVManager.createNUVManager();
    manager.initWithDelegate(notify);
    manager.postTransactionToUrl(args[0], "{\"GMID\":\"example-merchant\",\"GTID\":\"example-terminal\","
        + "\"GMPW\":\"example-password\",\"TransType\":\"Sale\",\"MainAmt\":\"1000\",\"SourceTraceNum\":\"1\"}");
    Outcome outcome = outcomes.poll(180, TimeUnit.SECONDS);
    iNUVManager.destroyNUVManager(manager);
    notify.delete();
    if (outcome == null) {
      System.err.println("SaleHost: no answer");
      System.exit(2);
    }
    System.out.println(outcome.response);
    printReceiptDetails(outcome.response);
    System.exit(outcome.code < 0 && outcome.response.contains("\"Status\":\"success\"") ? 0 : 1);
  }
}
