import com.tamrix.sdk.iNUVManager;
import com.tamrix.sdk.iNUVManagerNotify;
import com.tamrix.sdk.nuvJNI;

import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/** A Java host with only the installed jar on its class path; the library is named by the
 * system property com.tamrix.sdk.library. */
public final class Consumer {
  private Consumer() {}

  public static void main(String[] args) throws Exception {
    final BlockingQueue<String> answers = new LinkedBlockingQueue<>();
    iNUVManagerNotify notify = new iNUVManagerNotify() {
      @Override
      public void HttpsDataReceivedCallback(String data) {
        answers.add("HttpsDataReceivedCallback " + data);
      }

      @Override
      public void ICMErrorOccurredCallback(int code, String data) {
        answers.add("ICMErrorOccurredCallback " + code);
      }

      @Override
      public void HttpsErrorOccurredCallback(int code, String data) {
        answers.add("HttpsErrorOccurredCallback " + code);
      }
    };
    iNUVManager manager = iNUVManager.createNUVManager();
    manager.initWithDelegate(notify);
    manager.postTransactionToUrl("https://127.0.0.1:9/", "{\"GMID\":\"m\",\"GTID\":\"t\",\"GMPW\":\"p\",\""
        + nuvJNI._TransType__get() + "\":\"" + nuvJNI._TransVoid__get() + "\",\"GTRC\":\"123\"}");
    String answer = answers.poll(30, TimeUnit.SECONDS);
    iNUVManager.destroyNUVManager(manager);
    notify.delete();
    boolean ok = answer != null && answer.startsWith("HttpsDataReceivedCallback ") && answer.contains("\"GTRC\":\"123\"");
    System.out.println("java consumer: " + (answer == null ? "no answer" : answer.split(" ")[0]));
    System.exit(ok ? 0 : 1);
  }
}
