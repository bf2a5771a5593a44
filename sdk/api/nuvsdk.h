/*
 * nuvsdk.h - the public interface of libnuvsdk.so.
 *
 * A host creates a manager with createNUVManager(), gives it an object that receives the
 * outcomes (initWithDelegate), and posts requests as flat JSON objects of string fields.
 * Every post is answered later by exactly one of the three callbacks, on a thread of the SDK.
 *
 * This header needs no Qt: a native host includes it and links libnuvsdk.so. The SDK logs
 * warnings only unless the host turns more on (QT_LOGGING_RULES, or log/rules in
 * <app dir>/conf/nuvsdk.ini).
 */
#ifndef NUVSDK_H
#define NUVSDK_H

#if defined(_WIN32)
#define NUVSDK_EXPORT __declspec(dllexport)
#else
#define NUVSDK_EXPORT __attribute__((visibility("default")))
#endif

namespace nuv {

/* Receives the outcome of every transaction. The texts are zero-terminated Latin-1 (a
 * character outside Latin-1 arrives as '?'), belong to the SDK and are valid only during
 * the call.
 * Callbacks run on threads of the SDK, never on the thread that posted. The callbacks of one
 * manager come one at a time, never two at once; callbacks of different managers may run at
 * the same time. */
class iNUVManagerNotify
{
public:
    virtual ~iNUVManagerNotify() {}
    /* The transaction ended normally; data is the response record as JSON. */
    virtual void HttpsDataReceivedCallback(char *data) = 0;
    /* The request certainly did not reach the gateway (code 160, TAMRIX_ERR_PROXY_NETWORK):
     * connection refused, no route, a TLS handshake that failed, was refused or was not done
     * within the time-out, or a connection that closed, or a deadline that passed, before
     * the whole request was written. Nothing was charged. "NetworkErrorReason" (_NetworkErrorReason_) says why, for
     * example "connection refused". A decline by the processor is not this: it ends in
     * ICMErrorOccurredCallback with the processor's code. */
    virtual void HttpsErrorOccurredCallback(int code, char *data) = 0;
    /* Any other failure; code is the response's "ErrorCode" as a decimal number, 0 when it
     * is not a whole one (processor codes such as "0N7", a code with a blank or a sign).
     *
     * In doubt (code 118, TAMRIX_ERR_TIMEOUT_PROXY, "Status" "timeOut"): the whole request was
     * written but no complete answer came (closed or reset after it, nothing within the
     * time-out, an answer cut short, an HTTP failure status, a body that is not one JSON
     * object with "Status" such as an HTML page or an empty body, a 1xx other than 100
     * Continue). Only such an answer decides: keys of an answer in the request decide nothing
     * and are not sent ("AuthCode" is sent). "NewGTRC" is empty. When the
     * request may have moved money (a sale, with a card, keyed or by token, an authorization, a
     * force, an incremental authorization, a refund) the SDK voids it by its "SourceTraceNum"
     * before this callback, unless [gateway] reverseInDoubt is false, and the response holds
     * "ReversalStatus"; with reverseInDoubt false it is "none" (not voided: the transaction
     * may stand), also after a cancel (151). A follow-up (void, tip, batch, token
     * operation) is not reversed.
     *
     * "ReversalStatus" (TransactionRecord key _ReversalStatus_): "success" when the gateway
     * confirmed the Void (or answered "079", already reversed), "fail" when it did not; then
     * "ReversalText" (_ReversalText_) says why: "no answer", "gateway unreachable", the
     * gateway's code and text ("012 INVALID TRANSACTION"), "answer without a result" or "no
     * reference to reverse by" (README.md lists every text). After "fail" without an answer
     * from the gateway ("no answer", "gateway unreachable") the transaction stays in the
     * journal and is voided again, the same way, before the next request that can move money
     * and the next batch of that merchant and terminal, until the gateway answers; a
     * "JournalInquiry" reports how it ended. After any other "fail" the transaction may
     * stand: settle it with the gateway by its "SourceTraceNum" (or "NewGTRC" when there was
     * one). The same holds for an approval that the card or the pinpad could not complete
     * (155, 153).
     *
     * No error response carries "AuthCode" or "AuthAmt". */
    virtual void ICMErrorOccurredCallback(int code, char *data) = 0;
};

/* The longest a host waits for the one callback of a post, by road (each wait counts from
 * its own start; data that trickles in does not extend one):
 *   a request that fails its checks, a card request while the pinpad is busy   at once
 *   a request the gateway alone answers (follow-up, token, keyed sale,
 *     sale with a token): gateway 60 s + reversal 60 s                          120 s
 *   a card transaction or device request: card step on the pinpad 130 s
 *     + gateway 60 s + completion on the pinpad 60 s + 5 s to take the pinpad
 *     off its prompt + reversal 60 s + 5 s to close its exchange                320 s
 * The card step (pinpad link with its 10 s TLS connect, the device test, the card, the
 * cardholder's PIN or the chip's exchange; or a device request and its prompt) and the
 * completion (the chip's answer, a signature) each have one deadline of their own: each
 * message inside them has its own wait (5 s for an acknowledgement, 60 s for an answer,
 * as "TimeoutSeconds" reports), never past the deadline of its step, so a pinpad that
 * answers every message just inside its wait cannot stretch a step. Over Bluetooth the card
 * step counts from the link's connection. The gateway's 60 s run from the post, whatever
 * arrives. The reversal's up to three attempts share one 60 s from the first. A pinpad link
 * lost after the gateway's answer ends the transaction at once: a chip card (which must
 * complete) with 153 and its approval reversed, a stripe or keyed card approved. */

/* Threads: any number of host threads may call one manager at once. The first post (or
 * enableRushMode) makes the manager's terminal, and each gateway URL its connector, exactly
 * once; card transactions still run one at a time, and a card request posted while another
 * holds the pinpad is answered with code 149.
 *
 * Work in flight: one manager runs at most 8 transactions at once (so at most 8 gateway
 * exchanges, whatever the number of posts); later posts wait their turn in the order they
 * were posted, up to 10,000 of them (and 64 MiB of their requests' UTF-8 text), and each is still
 * answered by exactly one callback. A post that finds the line full is answered at once, on
 * an SDK thread, through
 * ICMErrorOccurredCallback with code 192 (TAMRIX_ERR_QUEUE_FULL, "Too many transactions
 * waiting, please try later."); nothing of it is read or sent. The log has one warning for
 * a burst of such refusals, with their count. A post that finds the process out of file
 * descriptors (its own limit) is answered the same way with code 195
 * (TAMRIX_ERR_OUT_OF_RESOURCES) and nothing of it is started. Posts still waiting when the manager is
 * destroyed are dropped unsent.
 *
 * Calling the SDK from a callback or listener: posting (to this manager or another) works;
 * the new transaction's callback comes later, after this callback has returned.
 * destroyNUVManager on this manager works too; nothing follows it. But never wait inside a
 * callback or listener for another callback or event of the same manager: they come one at
 * a time, so the one waited for cannot begin until the waiting one returns. That wait
 * deadlocks (or lasts as long as its own time-out).
 *
 * Exceptions: a C++ exception that leaves a callback or a listener is caught where the SDK
 * called it and logged as a warning (without its text, which may hold anything); the
 * transaction goes on as if the call had returned. An exception at "GatewayAnswered" still
 * ends in the transaction's normal callback, and one that leaves a callback does not affect
 * the next transaction.
 *
 * Ending the process: the host may return from main, call exit() on any thread of its own,
 * or unload the library (dlclose) at any moment, with or without destroyNUVManager first,
 * whichever of its threads called the SDK and whether or not it runs a QCoreApplication of
 * its own. quick_exit() ends the process without any of this (no reversal is waited for).
 * The SDK then stops and joins its own threads before the process's statics are destroyed;
 * from then on no callback, event or log line of the SDK reaches the host. A reversal that
 * has begun ("Reversing": the automatic void of an approval that could not be completed, or
 * of a sale left in doubt) is carried to its end first, so that the gateway's ledger shows
 * it. Any other transaction in progress stops where it is, but nothing of it is lost: every
 * request that can move money has an entry in the journal (`journal/dir`), on disk before the
 * card is read and before each step that follows, and so it stays if the process is killed
 * or the power fails as well. What an entry left unsettled (written but not answered,
 * approved but not completed, a reversal begun or failed) is voided, by "NewGTRC" or else
 * "SourceTraceNum", before the next money request or batch of the same merchant and terminal
 * goes out, in this process or the next, with the "GMPW" of that request; the application
 * learns of each once through the answer of a "JournalInquiry" (TransType _JournalInquiry_:
 * "GMID" and "GTID", no network; "JournalSettled" and "JournalHeld" are JSON arrays as text,
 * see the README). A money request or batch is refused before anything is read or sent with
 * 193 (TAMRIX_ERR_JOURNAL_UNAVAILABLE) when the journal cannot be written, and with 194
 * (TAMRIX_ERR_JOURNAL_IN_USE) when another process holds the journal's folder. That can hold up the end of the process by at most 65 seconds
 * (the gateway's 60 s answer wait and 5 s to close the exchange), plus up to 5 s for a
 * callback of yours still running on another thread; without either the end takes well
 * under a second. Ending the process from inside a callback or listener (on an SDK thread)
 * is not one of these roads: return from the callback first. After dlclose the SDK's threads
 * are stopped as the library goes; when the process's main thread has called the SDK, the C
 * library keeps the library loaded until that thread ends, and they are stopped then. */
/* fork(): a child made while the SDK runs in the parent has none of the SDK's threads. In
 * the child, a post is answered at once, on a thread of the child, through
 * ICMErrorOccurredCallback with code 196 (TAMRIX_ERR_FORKED_PROCESS), and nothing is sent;
 * cancelNUVTransaction returns 0; destroyNUVManager releases nothing and no callback follows
 * it. The child may exec, or end by exit() or by returning from main, at any moment: exit
 * then runs the exit handlers registered after the SDK's and ends the child there, with its
 * status (those registered before it, Qt's among them, would wait for threads the child does
 * not have). */
class iNUVManager
{
public:
    virtual ~iNUVManager() {}
    /* Sets the object that receives the callbacks; not owned. A null delegate drops outcomes.
     * Never waits for a callback in progress, so it may be called from inside a callback or
     * from a thread that a callback waits on. A callback that had already begun runs to its
     * end on the delegate it began with; every callback that begins after this returns gets
     * the new one. Keep a replaced delegate alive until destroyNUVManager has returned, or
     * until the callbacks it was already given have returned. */
    virtual void initWithDelegate(iNUVManagerNotify *delegate) = 0;
    /* Starts one transaction and returns at once. Both texts are UTF-8 and copied before the
     * call returns. A null json is posted as an empty request, which the request checks
     * answer with code 101 (TAMRIX_ERR_INVALID_GMID) through ICMErrorOccurredCallback.
     * The request is one JSON object whose every value is a JSON string. These are refused
     * through ICMErrorOccurredCallback before the pinpad is asked or anything is sent, with
     * an "ErrorText" that names the key (never its value):
     *   182 TAMRIX_ERR_INVALID_REQUEST    a value that is not a string (a number, null, ...);
     *                                      text that is not valid UTF-8; a NUL character or
     *                                      half of a surrogate pair in a key or value
     *   183 TAMRIX_ERR_REQUEST_TOO_LARGE  more than 1,048,576 bytes of text, more than 1,000
     *                                      keys, a key over 256 or a value over 524,288
     *                                      characters
     *   181 TAMRIX_ERR_INVALID_TRANS      a "TransType" that is no transaction type of the
     *                                      constants (any letter case) or device request
     *   184 TAMRIX_ERR_DUPLICATE_TRACE_NUM a request that can move money whose
     *                                      "SourceTraceNum" another request in flight, an
     *                                      approval or a transaction in doubt of the same
     *                                      GMID and GTID holds
     * A request that can move money (sale, authorization, force, incremental authorization,
     * refund) without "SourceTraceNum" (or with an empty one) gets one the SDK makes:
     * printable ASCII, at most 32 characters, unique for the GMID and GTID across restarts;
     * it is sent, and is in the response and the progress events.
     * A request that refers to an earlier transaction by "GTRC" (void, tip, modify, adjust,
     * finalize, refund by reference) sends no card data: card keys it carries are dropped,
     * with a warning in the log that names them. */
    virtual void postTransactionToUrl(char *url, char *json) = 0;
    /* Prepares the gateway connection for url as a post would; the numbers have no effect. */
    virtual void enableRushMode(char *url, int reserved1, int reserved2) = 0;
    virtual void disableRushMode() = 0;
    /* Posts to the URL given last; ignored (no callback) when no URL was given yet. */
    virtual void postTransactionInRushMode(char *json) = 0;
};

/* Optional: receives what the pinpad and the SDK are doing while a transaction runs, so that
 * a cashier's screen can follow it. Set with setNUVManagerProgressDelegate(); without one
 * nothing changes.
 *
 * Each event is a flat JSON object of strings (Latin-1 like the callbacks, valid only during
 * the call):
 *   "Step"            one of the steps below; new steps may be added, so ignore unknown ones
 *   "SourceTraceNum"  the request's own "SourceTraceNum" (the SDK's own for a request that
 *                     can move money and had none; empty for any other without one)
 *   "Text"            optional: the display text, entry mode or status the step names
 *   "TimeoutSeconds"  optional: how long the SDK waits for what the step waits for
 * An event never holds card data (no number, track, PIN block, KSN, EMV value or expiry).
 *
 * Steps:
 *   "PinpadConnecting"    the link to the pinpad is being opened; "Text" names the link
 *                         when it is known ("Connecting to the TLS terminal...")
 *   "PinpadConnected"     the pinpad answered
 *   "WaitingForCard"      the amount is on the pinpad; the cardholder presents the card
 *                         (swipe, insert, tap or keyed entry); PIN entry on the card's own
 *                         request happens within this wait. "TimeoutSeconds"
 *   "WaitingForPin"       the SDK asked the pinpad for the cardholder's PIN (a PIN-only
 *                         request). "TimeoutSeconds"
 *   "CardRead"            the card was read; "Text" is the entry mode ("Swipe", "Manual",
 *                         "Proximity", "EMVFallback2Swip", "ChipContact", "ChipContactless")
 *                         when the pinpad gave one, and nothing else of the card
 *   "DeviceRequest"       a device request runs on the pinpad; "Text" is its "TransType"
 *   "WaitingForCustomer"  a customer prompt is on the pinpad and waits for the answer.
 *                         "TimeoutSeconds"
 *   "SendingToGateway"    the request goes to the gateway
 *   "GatewayAnswered"     the gateway answered; "Text" is its "Status" only
 *   "GatewayFailed"       the gateway could not be reached or did not answer in time
 *   "CompletingOnPinpad"  the gateway's answer (or its failure) is given to the pinpad
 *   "Reversing"           an approved transaction that cannot be completed, or a request
 *                         that moved money and got no answer, is reversed
 *   "Cancelling"          the operator's cancel was taken (cancelNUVTransaction); it comes
 *                         before any later step of the transaction
 *
 * Delivery: the events of one transaction come in order, on SDK threads, with the same
 * concurrency as the callbacks (one at a time per manager, callbacks included),
 * all before that transaction's callback and none after it. None comes after
 * destroyNUVManager() has returned, and a listener that is replaced or cleared gets none
 * once setNUVManagerProgressDelegate() has returned. The transaction waits while the
 * listener runs (the pinpad's conversation and every deadline go on meanwhile): a slow
 * listener delays the transaction, and the manager's other transactions with it (they run
 * on one thread of the SDK), but its events are never reordered or dropped. The SDK holds
 * none of its locks while a callback or listener runs. Requests answered by the gateway alone (follow-ups, tokens, keyed sales) have
 * the gateway steps only; a request whose checks fail and a post refused because the pinpad
 * is busy have no events. */
class iNUVManagerProgressNotify
{
public:
    virtual ~iNUVManagerProgressNotify() {}
    virtual void TransactionProgress(char *json) = 0;
};

} // namespace nuv

extern "C" {
/* Never returns null. */
NUVSDK_EXPORT nuv::iNUVManager *createNUVManager();
/* Deletes the manager; nothing for null. Returns at once (it waits only for a callback or
 * event of this manager in progress on another thread), also from inside one of its own
 * callbacks or listeners. No callback follows once it has returned; transactions still
 * running finish silently (a reversal that has begun still reaches the gateway), and posts
 * still waiting their turn are dropped unsent. */
NUVSDK_EXPORT void destroyNUVManager(nuv::iNUVManager *manager);
/* Sets (or, with null, clears) the progress listener of a manager made by
 * createNUVManager(); not owned; nothing for a null manager. Once this has returned the
 * previous listener is called no more: it waits for an event or callback of this manager in
 * progress, so do not call it from a thread that such a callback waits on. */
NUVSDK_EXPORT void setNUVManagerProgressDelegate(nuv::iNUVManager *manager, nuv::iNUVManagerProgressNotify *listener);
/* The operator's cancel of a transaction in progress on a manager made by createNUVManager():
 * the one whose request had this "SourceTraceNum" (UTF-8), or, for null or "", the card
 * transaction that holds the pinpad. Returns 1 when the cancel was taken: the transaction
 * then ends with ICMErrorOccurredCallback 151 (TAMRIX_ERR_PINPAD_CANCEL), its one callback as
 * ever. A wait on the pinpad ends within a second, the pinpad is given the offline message
 * and nothing goes to the gateway; a request the gateway has already received is not
 * withdrawn, but an approval it gives is reversed ("ReversalStatus" in the response) and the
 * pinpad is told a decline. Returns 0 when there is nothing to cancel: no such transaction,
 * one that is already ending, one past "CompletingOnPinpad" (it ends with its own outcome),
 * or a request the gateway alone answers (follow-ups, tokens, keyed sales). A progress event
 * "Cancelling" follows a taken cancel. Returns at once and never waits for a callback: call
 * it from any thread, also from inside a callback or a progress event. 0 for a null manager. */
NUVSDK_EXPORT int cancelNUVTransaction(nuv::iNUVManager *manager, const char *sourceTraceNum);
}

/* Public constants: record keys and value words (C strings), processor response codes,
 * batch codes and texts (C strings), numeric keys and SDK result codes (int). */
#ifndef NUVSDK_CONSTANTS_DECLARED
#define NUVSDK_CONSTANTS_DECLARED
#define NUV_TEXT_CONSTANT(name, text) constexpr const char name[] = text;
#define NUV_INT_CONSTANT(name, value) constexpr int name = value;
#include "nuvsdk_constants.def"
#undef NUV_TEXT_CONSTANT
#undef NUV_INT_CONSTANT
#endif

#endif /* NUVSDK_H */
