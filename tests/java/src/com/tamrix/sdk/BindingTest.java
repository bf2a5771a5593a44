package com.tamrix.sdk;

import java.io.File;
import java.io.IOException;
import java.lang.ref.WeakReference;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Comparator;
import java.util.Collections;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * The Java binding in a real JVM: libnuvsdk.so driven through the com.tamrix.sdk classes.
 * A plain runner; it ends with "N passed, M failed" and exits non-zero on a failure.
 *
 * System properties: nuvsdk.library (the built libnuvsdk.so), nuvtest.classpath (class
 * path for the scenario JVMs), nuvtest.standins (the stand-in Android classes),
 * nuvtest.probe (the test library that plays native SDK threads).
 */
public final class BindingTest {
  private BindingTest() {}

  // Nothing listens here: a request that needs no card goes to this gateway and is answered
  // at once through HttpsErrorOccurredCallback with 160.
  static final String URL = "https://127.0.0.1:9/";
  static final String VOID_REQUEST = "{\"GMID\":\"m\",\"GTID\":\"t\",\"GMPW\":\"p\",\"TransType\":\"Void\",\"GTRC\":\"123\"}";
  static final String SALE_WITHOUT_MERCHANT = "{\"TransType\":\"Sale\"}";
  static final long WAIT_SECONDS = 30;

  // ---------------------------------------------------------------------------------
  // Fixtures

  // Every file and folder the test makes (logs, application directories with their keys)
  // lives in one scratch folder, under TMPDIR when set, and goes when the test ends.
  static Path scratch;

  static Path scratch() throws IOException {
    if (scratch == null) {
      String tmp = System.getenv("TMPDIR");
      Path base = Paths.get(tmp != null && !tmp.isEmpty() ? tmp : System.getProperty("java.io.tmpdir"));
      scratch = Files.createTempDirectory(base, "nuvjavatest");
    }
    return scratch;
  }

  static File tempFile(String prefix, String suffix) throws IOException {
    return File.createTempFile(prefix, suffix, scratch().toFile());
  }

  static Path tempDirectory(String prefix) throws IOException {
    return Files.createTempDirectory(scratch(), prefix);
  }

  static void removeScratch() {
    if (scratch == null) {
      return;
    }
    try (java.util.stream.Stream<Path> walk = Files.walk(scratch)) {
      walk.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
    } catch (IOException e) {
      System.out.println("cannot remove " + scratch + ": " + e);
    }
  }

  /** One callback as Java received it. */
  static class Event {
    final String kind;
    final int code;
    final String data;
    final Thread thread;

    Event(String kind, int code, String data) {
      this.kind = kind;
      this.code = code;
      this.data = data;
      this.thread = Thread.currentThread();
    }

    @Override
    public String toString() {
      return kind + "(" + code + ") on " + thread.getName();
    }
  }

  /** Overrides every callback and records it. */
  static class Recorder extends iNUVManagerNotify {
    final BlockingQueue<Event> events = new LinkedBlockingQueue<>();

    @Override
    public void HttpsDataReceivedCallback(String data) {
      events.add(new Event("data", 0, data));
    }

    @Override
    public void HttpsErrorOccurredCallback(int code, String data) {
      events.add(new Event("https", code, data));
    }

    @Override
    public void ICMErrorOccurredCallback(int code, String data) {
      events.add(new Event("icm", code, data));
    }

    Event next() throws InterruptedException {
      Event e = events.poll(WAIT_SECONDS, TimeUnit.SECONDS);
      check(e != null, "no callback within " + WAIT_SECONDS + " s");
      return e;
    }
  }

  /** Overrides only the gateway error callback. */
  static final class GatewayErrorOnly extends iNUVManagerNotify {
    final BlockingQueue<Event> events = new LinkedBlockingQueue<>();

    @Override
    public void HttpsErrorOccurredCallback(int code, String data) {
      events.add(new Event("https", code, data));
    }
  }

  /** Throws from the gateway error callback once it has recorded the call. */
  static final class Thrower extends Recorder {
    @Override
    public void HttpsErrorOccurredCallback(int code, String data) {
      super.HttpsErrorOccurredCallback(code, data);
      throw new IllegalStateException("thrown by the application's callback");
    }
  }

  /** Exceptions that reached the top of a thread: what the binding left pending on an SDK
   * thread surfaces here when the thread is detached from the VM. */
  static final BlockingQueue<Event> uncaught = new LinkedBlockingQueue<>();

  static final class Uncaught extends Event {
    final Throwable thrown;

    // Runs on the thread that ends with the exception, so the event names that thread.
    Uncaught(Throwable thrown) {
      super("uncaught", 0, thrown.getClass().getName() + ": " + thrown.getMessage());
      this.thrown = thrown;
    }
  }

  static Uncaught nextUncaught() throws InterruptedException {
    Event e = uncaught.poll(WAIT_SECONDS, TimeUnit.SECONDS);
    check(e != null, "no exception surfaced within " + WAIT_SECONDS + " s");
    return (Uncaught) e;
  }

  static void awaitDetached(Thread t) throws InterruptedException {
    t.join(TimeUnit.SECONDS.toMillis(WAIT_SECONDS));
    check(!t.isAlive(), "SDK thread " + t.getName() + " still attached after its callback");
  }

  static void check(boolean condition, String what) {
    if (!condition) {
      throw new AssertionError(what);
    }
  }

  static void checkEquals(Object expected, Object actual, String what) {
    if (expected == null ? actual != null : !expected.equals(actual)) {
      throw new AssertionError(what + ": expected <" + expected + "> but was <" + actual + ">");
    }
  }

  static iNUVManager managerWith(iNUVManagerNotify delegate) {
    iNUVManager manager = iNUVManager.createNUVManager();
    manager.initWithDelegate(delegate);
    return manager;
  }

  static void forceCollection(WeakReference<?> ref) throws InterruptedException {
    for (int i = 0; i < 100 && ref.get() != null; ++i) {
      System.gc();
      Thread.sleep(20);
    }
  }

  // ---------------------------------------------------------------------------------
  // Cases

  static void noCardRequestAnsweredOnDetachedSdkThread() throws Exception {
    Recorder recorder = new Recorder();
    iNUVManager manager = managerWith(recorder);
    manager.postTransactionToUrl(URL, VOID_REQUEST);
    Event e = recorder.next();
    checkEquals("https", e.kind, "callback");
    checkEquals(160, e.code, "code");
    check(e.data.contains("\"GTRC\":\"123\""), "response carries the request's GTRC: " + e.data.length() + " chars");
    check(e.thread != Thread.currentThread(), "callback ran on the posting thread");
    // The SDK thread was not attached before the callback: the binding detaches it after.
    awaitDetached(e.thread);
    iNUVManager.destroyNUVManager(manager);
    recorder.delete();
  }

  // The journal is asked as any request is posted, and answered without a network (the URL
  // refuses connections).
  static void journalInquiryFromJava() throws Exception {
    Recorder recorder = new Recorder();
    iNUVManager manager = managerWith(recorder);
    manager.postTransactionToUrl(URL, "{\"GMID\":\"journal-m\",\"GTID\":\"journal-t\",\"TransType\":\""
        + nuvJNI._JournalInquiry__get() + "\"}");
    Event e = recorder.next();
    checkEquals("data", e.kind, "callback");
    check(e.data.contains("\"" + nuvJNI._JournalSettled__get() + "\":\"[]\""), "nothing settled: " + e.data);
    check(e.data.contains("\"" + nuvJNI._JournalHeld__get() + "\":\"[]\""), "nothing held: " + e.data);
    iNUVManager.destroyNUVManager(manager);
    recorder.delete();
  }

  static void errorsThroughIcmCallback() throws Exception {
    // {request json, expected code}; a null json reaches the manager as a null pointer.
    Object[][] cases = {
      {SALE_WITHOUT_MERCHANT, 101},
      {null, 101},
    };
    Recorder recorder = new Recorder();
    iNUVManager manager = managerWith(recorder);
    for (Object[] c : cases) {
      manager.postTransactionToUrl(URL, (String) c[0]);
      Event e = recorder.next();
      checkEquals("icm", e.kind, "callback for " + c[0]);
      checkEquals(c[1], e.code, "code for " + c[0]);
      check(e.data.contains("\"ErrorCode\":\"" + c[1] + "\""), "whole record as JSON for " + c[0]);
    }
    iNUVManager.destroyNUVManager(manager);
    recorder.delete();
  }

  static void rushModePostsLikeAnyPost() throws Exception {
    Recorder recorder = new Recorder();
    iNUVManager manager = managerWith(recorder);
    manager.enableRushMode(URL, 5, 7);
    manager.postTransactionInRushMode(VOID_REQUEST);
    checkEquals("https", recorder.next().kind, "callback");
    manager.disableRushMode();
    iNUVManager.destroyNUVManager(manager);
    recorder.delete();
  }

  static void latin1ResponseArrivesAsTheSameCharacters() throws Exception {
    // The SDK answers in Latin-1: each byte must become the character of that number. The
    // second value's bytes (C3 A9) also read as UTF-8 for U+00E9, which must not happen.
    String[] values = {"m\u00e9", "m\u00c3\u00a9", "\u00ff\u00a0x"};
    Recorder recorder = new Recorder();
    iNUVManager manager = managerWith(recorder);
    for (String value : values) {
      manager.postTransactionToUrl(URL, VOID_REQUEST.replace("\"GMID\":\"m\"", "\"GMID\":\"" + value + "\""));
      Event e = recorder.next();
      checkEquals("https", e.kind, "callback");
      check(e.data.contains("\"GMID\":\"" + value + "\""), "characters of " + escaped(value) + " came back changed");
    }
    iNUVManager.destroyNUVManager(manager);
    recorder.delete();
  }

  static void javaTextReachesTheChecksAsUtf8() throws Exception {
    // {value of "CustomerName", expected callback kind, code}: Java writes a character beyond
    // U+FFFF as two surrogates, and a NUL as C0 80; the first is text, the second is refused.
    Object[][] cases = {
      {"caf\u00e9 \u20ac", "https", 160},
      {"\ud83d\ude00 and \ud835\udc00", "https", 160},
      {"A\u0000B", "icm", 182},
      {"lone \ud83d", "icm", 182},
    };
    Recorder recorder = new Recorder();
    iNUVManager manager = managerWith(recorder);
    for (Object[] c : cases) {
      String value = (String) c[0];
      manager.postTransactionToUrl(URL, VOID_REQUEST.replace("}", ",\"CustomerName\":\"" + value + "\"}"));
      Event e = recorder.next();
      checkEquals(c[1], e.kind, "callback for " + escaped(value));
      checkEquals(c[2], e.code, "code for " + escaped(value));
    }
    iNUVManager.destroyNUVManager(manager);
    recorder.delete();
  }

  static String escaped(String text) {
    StringBuilder out = new StringBuilder();
    for (char c : text.toCharArray()) {
      out.append(c < 0x80 ? String.valueOf(c) : String.format("\\u%04x", (int) c));
    }
    return out.toString();
  }

  static void unimplementedCallbackRaisesKind8AndSdkGoesOn() throws Exception {
    GatewayErrorOnly delegate = new GatewayErrorOnly();
    // Called directly, the base method meets the native side, which refuses to loop back.
    String[][] direct = {
      {"ICMErrorOccurredCallback", "Attempted to invoke pure virtual method nuv::iNUVManagerNotify::ICMErrorOccurredCallback."},
      {"HttpsDataReceivedCallback", "Attempted to invoke pure virtual method nuv::iNUVManagerNotify::HttpsDataReceivedCallback."},
    };
    for (String[] c : direct) {
      try {
        if (c[0].equals("HttpsDataReceivedCallback")) {
          iNUVManagerNotify.class.getMethod(c[0], String.class).invoke(delegate, "x");
        } else {
          iNUVManagerNotify.class.getMethod(c[0], int.class, String.class).invoke(delegate, 5, "x");
        }
        throw new AssertionError(c[0] + " returned normally");
      } catch (java.lang.reflect.InvocationTargetException wrapped) {
        Throwable t = wrapped.getCause();
        checkEquals(RuntimeException.class, t.getClass(), "kind 8 class");
        checkEquals(c[1], t.getMessage(), "kind 8 text");
      }
    }

    // A native thread attached before the callback (as a Java caller would be) gets the
    // exception; it surfaces when that thread is detached.
    NativeProbe.callbackFromNativeThread(iNUVManagerNotify.getCPtr(delegate), 2, true);
    Uncaught u = nextUncaught();
    checkEquals(RuntimeException.class, u.thrown.getClass(), "kind 8 class on an attached thread");
    checkEquals(direct[0][1], u.thrown.getMessage(), "kind 8 text on an attached thread");
    // A thread attached only for the callback has no Java code to take it: nothing
    // reaches the uncaught-exception handler (which ends an Android application).
    NativeProbe.callbackFromNativeThread(iNUVManagerNotify.getCPtr(delegate), 2, false);
    check(uncaught.isEmpty(), "an exception escaped from an SDK thread: " + uncaught);
    check(delegate.events.isEmpty(), "the error callback reached Java");

    // From the manager: the error callback is dropped, and the SDK goes on.
    iNUVManager manager = managerWith(delegate);
    manager.postTransactionToUrl(URL, SALE_WITHOUT_MERCHANT);
    manager.postTransactionToUrl(URL, VOID_REQUEST);
    Event e = delegate.events.poll(WAIT_SECONDS, TimeUnit.SECONDS);
    check(e != null && e.kind.equals("https"), "the overridden callback still arrives");
    awaitDetached(e.thread);
    check(delegate.events.isEmpty(), "the error callback reached Java");
    iNUVManager.destroyNUVManager(manager);
    delegate.delete();
  }

  static long weakAddress;

  static WeakReference<Recorder> delegateDroppedAfterUse(iNUVManager manager, boolean nativeKeepsIt) {
    Recorder recorder = new Recorder();
    weakAddress = iNUVManagerNotify.getCPtr(recorder);
    if (nativeKeepsIt) {
      recorder.releaseOwnership();
    }
    manager.initWithDelegate(recorder);
    return new WeakReference<>(recorder);
  }

  static void collectedCallbackObjectRaisesKind7() throws Exception {
    iNUVManager kept = iNUVManager.createNUVManager();
    WeakReference<Recorder> strong = delegateDroppedAfterUse(kept, true);
    long strongAddress = weakAddress;
    iNUVManager manager = iNUVManager.createNUVManager();
    WeakReference<Recorder> weak = delegateDroppedAfterUse(manager, false);
    forceCollection(weak);
    check(weak.get() == null, "the weakly held callback object was not collected");
    // Same collections: the object the native side holds strongly is still there.
    check(strong.get() != null, "a callback object the native side owns was collected");

    long address = weakAddress;
    NativeProbe.callbackFromNativeThread(address, 2, true);
    Uncaught u = nextUncaught();
    checkEquals(NullPointerException.class, u.thrown.getClass(), "kind 7 class");
    checkEquals("null upcall object in nuv::iNUVManagerNotify::ICMErrorOccurredCallback ", u.thrown.getMessage(), "kind 7 text");
    NativeProbe.callbackFromNativeThread(address, 0, false);
    check(uncaught.isEmpty(), "an exception escaped from an SDK thread: " + uncaught);
    manager.postTransactionToUrl(URL, SALE_WITHOUT_MERCHANT);

    // The SDK goes on, and the strongly held object gets its callbacks.
    kept.postTransactionToUrl(URL, VOID_REQUEST);
    Recorder survivor = strong.get();
    check(survivor != null, "strongly held object vanished");
    checkEquals("https", survivor.next().kind, "callback to the strongly held object");
    check(strongAddress != weakAddress, "two directors");
    iNUVManager.destroyNUVManager(manager);
    iNUVManager.destroyNUVManager(kept);
    survivor.takeOwnership();
    survivor.delete();
  }

  static void exceptionFromCallbackIsClearedOnSdkThread() throws Exception {
    Thrower thrower = new Thrower();
    iNUVManager manager = managerWith(thrower);
    for (int round = 0; round < 2; ++round) {
      manager.postTransactionToUrl(URL, VOID_REQUEST);
      Event e = thrower.next();
      awaitDetached(e.thread);
      for (Event u : uncaught) {
        check(u.thread != e.thread, "the callback's exception escaped: " + u.data);
      }
    }
    iNUVManager.destroyNUVManager(manager);
    thrower.delete();
  }

  static void attachmentOfTheCallingThreadIsKept() throws Exception {
    Recorder recorder = new Recorder();
    long address = iNUVManagerNotify.getCPtr(recorder);
    // {attached before the callback, attached after it}: the binding detaches only a
    // thread it attached itself.
    boolean[][] cases = {{true, true}, {false, false}};
    for (boolean[] c : cases) {
      boolean attachedAfter = NativeProbe.callbackFromNativeThread(address, 0, c[0]);
      Event e = recorder.next();
      checkEquals("from a native thread", e.data, "text");
      check(e.thread != Thread.currentThread(), "callback ran on the test's thread");
      checkEquals(c[1], attachedAfter, "attached after the callback, attached before: " + c[0]);
    }

    // A Java thread calling the native side goes on as a Java thread.
    final List<Throwable> problems = Collections.synchronizedList(new ArrayList<>());
    Thread caller = new Thread(() -> {
      try {
        nuvJNI.iNUVManagerNotify_HttpsDataReceivedCallback(address, recorder, "first");
        nuvJNI.iNUVManagerNotify_ICMErrorOccurredCallback(address, recorder, 42, "second");
      } catch (Throwable t) {
        problems.add(t);
      }
    }, "java-caller");
    caller.start();
    caller.join(TimeUnit.SECONDS.toMillis(WAIT_SECONDS));
    check(problems.isEmpty(), "caller failed: " + problems);
    Event first = recorder.next();
    Event second = recorder.next();
    check(first.thread == caller && second.thread == caller, "callbacks ran on the calling thread");
    checkEquals("first", first.data, "text");
    checkEquals(42, second.code, "code");
    recorder.delete();
  }

  static void connectingTwiceKeepsFirstObjectAndFlags() throws Exception {
    Recorder first = new Recorder();
    iNUVManagerNotify plain = new iNUVManagerNotify();
    Recorder other = new Recorder();
    // A director that has its object ignores a second connect, whatever that object overrides.
    nuvJNI.iNUVManagerNotify_director_connect(plain, iNUVManagerNotify.getCPtr(first), true, true);
    nuvJNI.iNUVManagerNotify_director_connect(other, iNUVManagerNotify.getCPtr(plain), true, true);

    nuvJNI.iNUVManagerNotify_ICMErrorOccurredCallback(iNUVManagerNotify.getCPtr(first), first, 7, "x");
    Event e = first.events.poll(0, TimeUnit.SECONDS);
    check(e != null && e.code == 7, "the first object got the callback");
    try {
      nuvJNI.iNUVManagerNotify_ICMErrorOccurredCallback(iNUVManagerNotify.getCPtr(plain), plain, 7, "x");
      throw new AssertionError("the base object's director took the second object's overrides");
    } catch (RuntimeException expected) {
      checkEquals("Attempted to invoke pure virtual method nuv::iNUVManagerNotify::ICMErrorOccurredCallback.",
          expected.getMessage(), "kind 8 text");
    }
    check(other.events.isEmpty(), "the second object was connected");
    first.delete();
    plain.delete();
    other.delete();
  }

  static void deletingNativeObjectDisconnectsProxy() throws Exception {
    Recorder byJava = new Recorder();
    check(iNUVManagerNotify.getCPtr(byJava) != 0, "new proxy has a native object");
    byJava.delete();
    checkEquals(0L, iNUVManagerNotify.getCPtr(byJava), "address after delete()");

    Recorder byNative = new Recorder();
    long address = iNUVManagerNotify.getCPtr(byNative);
    // Deleted from the native side: the proxy hears of it through directorDisconnect.
    nuvJNI.delete_iNUVManagerNotify(address);
    checkEquals(0L, iNUVManagerNotify.getCPtr(byNative), "address after the native delete");
    byNative.delete(); // nothing left to delete
    nuvJNI.delete_iNUVManagerNotify(0);
    nuvJNI.delete_iNUVManager(0);
  }

  static void everyConstantGetterMatchesTheTable() throws Exception {
    Map<String, Method> getters = new HashMap<>();
    for (Method m : nuvJNI.class.getDeclaredMethods()) {
      if (m.getName().endsWith("_get") && Modifier.isNative(m.getModifiers())) {
        getters.put(m.getName(), m);
      }
    }
    checkEquals(NuvConstantsTable.ENTRIES.length, getters.size(), "getters against table entries");
    for (Object[] entry : NuvConstantsTable.ENTRIES) {
      Method getter = getters.get((String) entry[0]);
      check(getter != null, "no getter " + entry[0]);
      Object value = getter.invoke(null);
      checkEquals(entry[1], value, (String) entry[0]);
      if (value instanceof String) {
        check(value != getter.invoke(null), entry[0] + " returned the same object twice");
      }
    }
    checkEquals(356, getters.size(), "number of public constants");
    checkEquals(100, nuvJNI.TAMRIX_ERR_NONE_get(), "TAMRIX_ERR_NONE");
    checkEquals(182, nuvJNI.TAMRIX_ERR_INVALID_REQUEST_get(), "TAMRIX_ERR_INVALID_REQUEST");
    checkEquals(183, nuvJNI.TAMRIX_ERR_REQUEST_TOO_LARGE_get(), "TAMRIX_ERR_REQUEST_TOO_LARGE");
    checkEquals(184, nuvJNI.TAMRIX_ERR_DUPLICATE_TRACE_NUM_get(), "TAMRIX_ERR_DUPLICATE_TRACE_NUM");
    checkEquals("TransType", nuvJNI._TransType__get(), "_TransType_");
    checkEquals(193, nuvJNI.TAMRIX_ERR_JOURNAL_UNAVAILABLE_get(), "TAMRIX_ERR_JOURNAL_UNAVAILABLE");
    checkEquals(194, nuvJNI.TAMRIX_ERR_JOURNAL_IN_USE_get(), "TAMRIX_ERR_JOURNAL_IN_USE");
    checkEquals("JournalInquiry", nuvJNI._JournalInquiry__get(), "_JournalInquiry_");
    checkEquals("JournalSettled", nuvJNI._JournalSettled__get(), "_JournalSettled_");
  }

  // ---------------------------------------------------------------------------------
  // The Android platform layer, each scenario in a JVM of its own

  static final class Run {
    final int exit;
    final String output;
    String simulatorLog = ""; // the pinpad simulator's output, for runs against the simulators

    Run(int exit, String output) {
      this.exit = exit;
      this.output = output;
    }
  }

  static Run scenario(boolean withStandIns, Map<String, String> properties, Map<String, String> env, String... args)
      throws IOException, InterruptedException {
    return scenario(null, withStandIns, properties, env, args);
  }

  // classPathFirst: a jar whose classes take the place of the SDK's own, or null.
  static Run scenario(String classPathFirst, boolean withStandIns, Map<String, String> properties, Map<String, String> env,
      String... args) throws IOException, InterruptedException {
    List<String> command = new ArrayList<>();
    command.add(new File(System.getProperty("java.home"), "bin/java").getPath());
    String cp = System.getProperty("nuvtest.classpath");
    if (classPathFirst != null) {
      cp = classPathFirst + File.pathSeparator + cp;
    }
    if (withStandIns) {
      cp = cp + File.pathSeparator + System.getProperty("nuvtest.standins");
    }
    command.add("-cp");
    command.add(cp);
    command.add("-Dnuvsdk.library=" + System.getProperty("nuvsdk.library"));
    for (Map.Entry<String, String> p : properties.entrySet()) {
      command.add("-D" + p.getKey() + "=" + p.getValue());
    }
    command.add(PlatformScenario.class.getName());
    Collections.addAll(command, args);
    ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true);
    builder.environment().remove("NUVSDK_APP_DIR");
    builder.environment().put("QT_LOGGING_RULES", "nuv.*=true;pinpad.*=true");
    builder.environment().putAll(env);
    File log = tempFile("nuvscenario", ".log");
    builder.redirectOutput(log);
    Process process = builder.start();
    if (!process.waitFor(WAIT_SECONDS * 2, TimeUnit.SECONDS)) {
      process.destroyForcibly();
      throw new AssertionError("scenario " + String.join(" ", args) + " did not end");
    }
    return new Run(process.exitValue(), new String(Files.readAllBytes(log.toPath()), StandardCharsets.UTF_8));
  }

  static void checkLines(Run run, String[] expected, String[] absent, String what) {
    checkEquals(0, run.exit, what + " exit status; output:\n" + run.output);
    for (String line : expected) {
      check(run.output.contains(line), what + ": missing \"" + line + "\" in:\n" + run.output);
    }
    for (String line : absent) {
      check(!run.output.contains(line), what + ": unexpected \"" + line + "\" in:\n" + run.output);
    }
  }

  static Map<String, String> props(String... kv) {
    Map<String, String> m = new HashMap<>();
    for (int i = 0; i + 1 < kv.length; i += 2) {
      m.put(kv[i], kv[i + 1]);
    }
    return m;
  }

  static void applicationPathFromAndroidPackage() throws Exception {
    String libDir = tempDirectory("nuvlibdir").toString();
    String query = "Query via Android Java API.";
    String fallback = "Application path is: /libnuvsdk.so";
    // {scenario, lines expected in the log}; every failing step leaves the path empty.
    String[][] cases = {
      {"ok", query, "Application path is: " + libDir + "/libnuvsdk.so"},
      {"noActivity", query, "Invalid object returned by activity()", "failed activity()", fallback},
      {"noPackageManager", query, "Invalid object returned by android/content/pm/PackageManager",
        "failed getPackageManager()", fallback},
      {"packageNameThrows", query, "Exception in getPackageName()", "stand-in: no package name",
        "failed getPackageName()", fallback},
      {"packageInfoThrows", query, "Exception in getPackageInfo()", "NameNotFoundException",
        "failed getPackageInfo()", fallback},
      {"noApplicationInfo", query, "Invalid object returned by packageInfo.applicationInfo",
        "failed packageInfo.applicationInfo", fallback},
    };
    for (String[] c : cases) {
      Run run = scenario(true, props("nuvtest.android", c[0], "nuvtest.libdir", libDir), props(), "apppath");
      String[] expected = new String[c.length];
      System.arraycopy(c, 1, expected, 0, c.length - 1);
      expected[c.length - 1] = "manager created";
      checkLines(run, expected, new String[] {}, c[0]);
    }
  }

  static void applicationPathWithoutAndroid() throws Exception {
    String libraryDir = new File(System.getProperty("nuvsdk.library")).getParentFile().getCanonicalPath();
    // A desktop Java host has no Android package: the library's own directory.
    checkLines(scenario(false, props(), props(), "apppath"),
        new String[] {"Application path is: " + libraryDir + "/libnuvsdk.so", "manager created"},
        new String[] {"Query via Android Java API."}, "desktop host");
    // NUVSDK_APP_DIR comes first, even inside an Android application.
    String chosen = tempDirectory("nuvappdir").toString();
    checkLines(scenario(true, props("nuvtest.android", "ok", "nuvtest.libdir", "/elsewhere"), props("NUVSDK_APP_DIR", chosen), "apppath"),
        new String[] {"Application path is: " + chosen + "/libnuvsdk.so", "manager created"},
        new String[] {"Query via Android Java API."}, "NUVSDK_APP_DIR");
  }

  static void undeliverableCallbacksOnSdkThreadsAreLogged() throws Exception {
    checkLines(scenario(false, props(), props(), "kinds", System.getProperty("nuvtest.probe")),
        new String[] {
          "java/lang/RuntimeException: Attempted to invoke pure virtual method nuv::iNUVManagerNotify::ICMErrorOccurredCallback.",
          "java/lang/NullPointerException: null upcall object in nuv::iNUVManagerNotify::HttpsDataReceivedCallback ",
          "callbacks made"},
        new String[] {"uncaught:", "delivered to a collected object"}, "undeliverable callbacks");
  }

  static void flagsSetAsEachCallbackIsFound() throws Exception {
    // The base class lacks the third callback: the lookups stop there, and the two callbacks
    // found before it keep their flags and are delivered.
    checkLines(scenario(System.getProperty("nuvtest.partialbase"), false, props(), props(), "partialbase",
                   System.getProperty("nuvtest.probe")),
        new String[] {"connect stopped at:", "data delivered", "https error delivered", "callbacks made"},
        new String[] {"uncaught:", "Attempted to invoke pure virtual method nuv::iNUVManagerNotify::HttpsDataReceivedCallback."},
        "partial base class");
  }

  static void bondedDevicesFromAndroidAdapter() throws Exception {
    String probe = System.getProperty("nuvtest.probe");
    // {scenario, lines expected}: the adapter is asked for once per process.
    String[][] cases = {
      {"twoBonded", "Query via Android Java API.",
        "Found paired bluetooth device: iPP320 first 00:11:22:33:44:55",
        "Found paired bluetooth device: iPP350 second CC:DD:EE:FF:00:11",
        "bonded: [00:11:22:33:44:55, CC:DD:EE:FF:00:11]", "adapter lookups: 1"},
      {"none", "bonded: []", "adapter lookups: 1"},
      {"noAdapter", "Invalid object returned by getDefaultAdapter()", "bonded: failed", "adapter lookups: 1"},
      {"bondedThrows", "Exception in getBondedDevices()", "BLUETOOTH_CONNECT not granted", "bonded: failed"},
    };
    for (String[] c : cases) {
      Run run = scenario(true, props("nuvtest.bluetooth", c[0]), props(), "bonded", probe);
      String[] expected = new String[c.length - 1];
      System.arraycopy(c, 1, expected, 0, c.length - 1);
      checkLines(run, expected, new String[] {"66:77:88:99:AA:BB"}, c[0]);
    }
    // Without Android's classes there is no JNI lookup; the platform's own one applies.
    Run desktop = scenario(false, props(), props(), "bonded", probe);
    check(desktop.exit != 0 && desktop.output.contains("no Android bonded-device lookup here"),
        "desktop JVM offered an Android lookup:\n" + desktop.output);
  }

  // ---------------------------------------------------------------------------------

  interface Case {
    void run() throws Exception;
  }

  static int passed;
  static int failed;

  static void run(String name, Case c) {
    try {
      c.run();
      ++passed;
      System.out.println("PASS " + name);
    } catch (Throwable t) {
      ++failed;
      System.out.println("FAIL " + name + ": " + t);
      t.printStackTrace(System.out);
    }
  }

  /** A simulator program run beside the test; its output goes to a file we watch. */
  static final class Simulator implements AutoCloseable {
    final Process process;
    final File log;

    Simulator(String... command) throws IOException {
      log = tempFile("nuvsimulator", ".log");
      process = new ProcessBuilder(command).redirectErrorStream(true).redirectOutput(log).start();
    }

    /** The first output line holding `marker`. */
    String lineWith(String marker) throws IOException, InterruptedException {
      for (int i = 0; i < WAIT_SECONDS * 20; ++i) {
        for (String line : Files.readAllLines(log.toPath(), StandardCharsets.UTF_8)) {
          if (line.contains(marker)) {
            return line;
          }
        }
        check(process.isAlive(), "simulator ended early:\n" + new String(Files.readAllBytes(log.toPath()), StandardCharsets.UTF_8));
        Thread.sleep(50);
      }
      throw new AssertionError("simulator did not print \"" + marker + "\"");
    }

    @Override
    public void close() {
      process.destroy();
      // Ended before its folder goes: a simulator still running could write into it again.
      try {
        if (!process.waitFor(WAIT_SECONDS, TimeUnit.SECONDS)) {
          process.destroyForcibly().waitFor();
        }
      } catch (InterruptedException e) {
        Thread.currentThread().interrupt();
      }
    }
  }

  /**
   * Runs PlatformScenario `what` against both simulator programs, the pinpad playing
   * `pinpadScenario`; the scenario gets the gateway's URL.
   */
  static Run againstSimulators(String pinpadScenario, String what) throws Exception {
    File appDir = tempDirectory("nuvjavasale").toFile();
    File pinpadDir = new File(appDir, "certificate/PinPad");
    File gatewayCa = new File(appDir, "gateway-ca.pem");
    try (Simulator pinpad = new Simulator(System.getProperty("nuvtest.pinpadsim"), "--generate", pinpadDir.getPath(),
             "--port", "0", "--scenario", pinpadScenario);
         Simulator gateway = new Simulator(System.getProperty("nuvtest.gatewaysim"), "--ca-out", gatewayCa.getPath())) {
      String listening = pinpad.lineWith("listening on ");
      String port = listening.replaceAll(".*listening on [^:]*:([0-9]+).*", "$1");
      String url = gateway.lineWith("listening on ").replaceAll(".*(https://\\S+).*", "$1");
      File conf = new File(appDir, "conf");
      check(conf.mkdirs(), "cannot create " + conf);
      Files.write(new File(conf, "nuvsdk.ini").toPath(),
          ("[gateway]\ncaCertificates=" + gatewayCa.getPath() + "\n[pinpad]\nlink=tls\nhost=127.0.0.1\nport=" + port + "\n")
              .getBytes(StandardCharsets.UTF_8));
      Map<String, String> env = new HashMap<>();
      env.put("NUVSDK_APP_DIR", appDir.getPath());
      Run run = scenario(false, props(), env, what, url);
      run.simulatorLog = new String(Files.readAllBytes(pinpad.log.toPath()), StandardCharsets.UTF_8);
      return run;
    }
  }

  // An operator's cancel through iNUVManager.cancelTransaction during the card wait: 0 for
  // nothing to cancel, 1 taken, the one callback 151 after the Cancelling event, and the
  // pinpad's wait ended by the offline message.
  static void cardCancelFromJava() throws Exception {
    Run run = againstSimulators("no-card", "cancel");
    checkLines(run, new String[] {"cancel without transaction: 0", "cancel unknown: 0", "cancel: 1",
                   "callback: icm 151 ", "\"ErrorText\":\"User/Operator cancel\"", "\"SourceTraceNum\":\"J-2\"",
                   "cancel after end: 0"},
        new String[] {"4111111111111111", "no callback", "cancel: 0"}, "card cancel");
    String output = run.output;
    int cancelling = output.indexOf("\"Step\":\"Cancelling\"");
    check(cancelling > output.indexOf("cancel: 1") && cancelling < output.indexOf("callback: icm 151 "),
        "the Cancelling event does not come between the cancel and the callback:\n" + output);
    check(run.simulatorLog.contains("the host's offline message ended the wait on 13"),
        "the pinpad's card wait was not ended by the offline message:\n" + run.simulatorLog);
  }

  static void cardSaleFromJava() throws Exception {
    {
      Run run = againstSimulators("emv-contact", "sale");
      checkLines(run, new String[] {"callback: data 0 ", "\"Status\":\"success\"", "\"AccountNum\":\"411111******1111\"",
                     "\"AuthCode\":\"", "TransactionProgress not overridden, no progress events", "relaying progress events"},
          new String[] {"4111111111111111", "late: ", "TransactionProgress."}, "card sale");
      // The first delegate does not override TransactionProgress: nothing reaches it. The
      // second does: the steps of the sale, in order, each with the request's trace number,
      // all before the callback.
      String first = run.output.substring(run.output.indexOf("first sale"), run.output.indexOf("second sale"));
      String second = run.output.substring(run.output.indexOf("second sale"));
      check(!first.contains("progress event: "), "progress delivered to a class that does not override it:\n" + first);
      String[] steps = {"PinpadConnecting", "PinpadConnected", "WaitingForCard", "CardRead", "SendingToGateway",
        "GatewayAnswered", "CompletingOnPinpad"};
      int at = 0;
      for (String step : steps) {
        int next = second.indexOf("progress event: ", at);
        check(next >= 0, "no progress event for " + step + " in:\n" + second);
        String line = second.substring(next, second.indexOf('\n', next));
        check(line.contains("\"Step\":\"" + step + "\"") && line.contains("\"SourceTraceNum\":\"J-1\""),
            "expected " + step + ", got " + line);
        at = next + 1;
      }
      check(second.indexOf("progress event: ", at) < 0, "more progress events than steps:\n" + second);
      check(second.indexOf("callback: data 0 ") > second.lastIndexOf("progress event: "), "an event after the callback:\n" + second);
    }
  }

  public static void main(String[] args) {
    Thread.setDefaultUncaughtExceptionHandler((t, e) -> uncaught.add(new Uncaught(e)));
    System.load(System.getProperty("nuvsdk.library"));
    System.load(System.getProperty("nuvtest.probe"));
    run("every constant getter matches the table", BindingTest::everyConstantGetterMatchesTheTable);
    run("no-card request answered on an SDK thread, detached after", BindingTest::noCardRequestAnsweredOnDetachedSdkThread);
    run("errors through ICMErrorOccurredCallback (null json too)", BindingTest::errorsThroughIcmCallback);
    run("the journal asked from Java", BindingTest::journalInquiryFromJava);
    run("rush mode posts like any post", BindingTest::rushModePostsLikeAnyPost);
    run("Latin-1 response arrives as the same characters", BindingTest::latin1ResponseArrivesAsTheSameCharacters);
    run("Java text reaches the request checks as UTF-8", BindingTest::javaTextReachesTheChecksAsUtf8);
    run("one callback overridden: kind 8 for the others, SDK goes on", BindingTest::unimplementedCallbackRaisesKind8AndSdkGoesOn);
    run("collected callback object: kind 7", BindingTest::collectedCallbackObjectRaisesKind7);
    run("exception thrown by a callback is cleared", BindingTest::exceptionFromCallbackIsClearedOnSdkThread);
    run("a thread attached before the callback stays attached, others are detached", BindingTest::attachmentOfTheCallingThreadIsKept);
    run("connecting a director twice keeps the first object", BindingTest::connectingTwiceKeepsFirstObjectAndFlags);
    run("deleting the native object disconnects the proxy", BindingTest::deletingNativeObjectDisconnectsProxy);
    run("application path from the Android package, every failing step", BindingTest::applicationPathFromAndroidPackage);
    run("application path without Android, and NUVSDK_APP_DIR first", BindingTest::applicationPathWithoutAndroid);
    run("undeliverable callbacks on SDK threads are logged, not thrown", BindingTest::undeliverableCallbacksOnSdkThreadsAreLogged);
    run("overridden flags set as each callback is found in the base class", BindingTest::flagsSetAsEachCallbackIsFound);
    run("bonded devices from the Android adapter", BindingTest::bondedDevicesFromAndroidAdapter);
    run("card sales end to end from Java, with and without progress events", BindingTest::cardSaleFromJava);
    run("an operator's cancel from Java during the card wait", BindingTest::cardCancelFromJava);
    removeScratch();
    System.out.println(passed + " passed, " + failed + " failed");
    System.exit(failed == 0 ? 0 : 1);
  }
}
