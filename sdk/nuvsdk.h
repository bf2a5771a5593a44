/*
 * nuvsdk.h - the public interface of libnuvsdk.so.
 *
 * A host creates a manager with createNUVManager(), gives it an object that receives the
 * outcomes (initWithDelegate), and posts requests as flat JSON objects of string fields.
 * Every post is answered later by exactly one of the three callbacks, on a thread of the SDK.
 *
 * This header needs no Qt: a native host includes it and links libnuvsdk.so.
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
 * the call. Callbacks run on SDK threads; two transactions' callbacks may run at once. */
class iNUVManagerNotify
{
public:
    virtual ~iNUVManagerNotify() {}
    /* The transaction ended normally; data is the response record as JSON. */
    virtual void HttpsDataReceivedCallback(char *data) = 0;
    /* The gateway could not be reached (code 160, TAMRIX_ERR_PROXY_NETWORK). */
    virtual void HttpsErrorOccurredCallback(int code, char *data) = 0;
    /* Any other failure; code is the response's "ErrorCode" as a decimal number, 0 when it
     * is not one (processor codes such as "0N7"). */
    virtual void ICMErrorOccurredCallback(int code, char *data) = 0;
};

class iNUVManager
{
public:
    virtual ~iNUVManager() {}
    /* Sets the object that receives the callbacks; not owned. Set it before the first post
     * and keep it alive while transactions run. A null delegate drops outcomes. */
    virtual void initWithDelegate(iNUVManagerNotify *delegate) = 0;
    /* Starts one transaction and returns at once. Both texts are UTF-8 and copied before the
     * call returns. A null json is posted as an empty request, which the request checks
     * answer with code 101 (TAMRIX_ERR_INVALID_GMID) through ICMErrorOccurredCallback. */
    virtual void postTransactionToUrl(char *url, char *json) = 0;
    /* Prepares the gateway connection for url as a post would; the numbers have no effect. */
    virtual void enableRushMode(char *url, int reserved1, int reserved2) = 0;
    virtual void disableRushMode() = 0;
    /* Posts to the URL given last; ignored (no callback) when no URL was given yet. */
    virtual void postTransactionInRushMode(char *json) = 0;
};

} // namespace nuv

extern "C" {
/* Never returns null. */
NUVSDK_EXPORT nuv::iNUVManager *createNUVManager();
/* Deletes the manager; nothing for null. No callback follows once it has returned. */
NUVSDK_EXPORT void destroyNUVManager(nuv::iNUVManager *manager);
}

/* Public constants: record keys and value words (C strings), processor response codes,
 * batch codes and texts (C strings), numeric keys and SDK result codes (int). */
#define NUV_TEXT_CONSTANT(name, text) constexpr const char name[] = text;
#define NUV_INT_CONSTANT(name, value) constexpr int name = value;
#include "nuvsdk_constants.def"
#undef NUV_TEXT_CONSTANT
#undef NUV_INT_CONSTANT

#endif /* NUVSDK_H */
