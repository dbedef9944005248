/*
 * Keeps one constant table that pairs each stream error code with a meaning and a piece of advice.
 * Both functions below read it: one hands out a view of the whole table, the other scans it for a
 * single code. The table has static storage, so the span and the pointers stay valid for the life
 * of the program.
 */
#include "stream/code_words.h"

#include "contract.h"

namespace zemlo::stream {
namespace {

using namespace zemlo::contract;

// Columns follow the member order of CodeWords. The meaning is a clause with no capital and no
// full stop, the advice is whole sentences, and a new row should keep that form.
constexpr CodeWords kTable[] = {
    {kCodeClientProtocol, "zemlo did not get a valid start message in time",
     "The client broke the stream protocol; update the dictation app or zemlo-client."},
    {kCodeNetworkDNS, "the cloud's host name could not be looked up",
     "Check the network and DNS, and DASHSCOPE_HOST for a typing mistake."},
    {kCodeNetworkRefused, "the cloud or the proxy refused the connection",
     "Check DASHSCOPE_HOST and HTTPS_PROXY (zemlo-client doctor shows both)."},
    {kCodeUpstreamTimeout, "the cloud did not answer in time",
     "Check the network or the proxy and try again; a slow service passes."},
    {kCodeAuthInvalid, "the account key was refused",
     "Check DASHSCOPE_API_KEY; keys made outside mainland China need "
     "DASHSCOPE_HOST=dashscope-intl.aliyuncs.com."},
    {kCodeAuthForbidden, "the account key may not use the speech service",
     "Enable the realtime speech model for this key in the DashScope console."},
    {kCodeAuthQuota, "the account is in arrears",
     "Settle or top up the account in the DashScope console."},
    {kCodeRateLimit, "too many requests, or the quota is used up",
     "Wait a little and try again; check the quota in the DashScope console."},
    {kCodeUpstreamServer, "the cloud had an internal error",
     "Try again later; nothing on this machine causes it."},
    {kCodeNetworkBroken, "the connection to the cloud broke off",
     "Check the network (Wi-Fi, VPN, proxy) and try again."},
    {kCodeUpstreamConnect, "zemlo could not connect to the cloud",
     "Run zemlo-client doctor: check the proxy, DASHSCOPE_HOST and SSL_CERT_FILE."},
    {kCodeUpstreamHandshake, "the cloud did not set the session up",
     "Try again; zemlo's log has the cloud's own message."},
    {kCodeBridgeInternal, "zemlo failed while relaying",
     "Try again; if it keeps happening, report it with zemlo's log."},
    {kCodeASREmptyAudio, "the cloud heard no audio",
     "Check the microphone, and that audio was sent before stop."},
    {kCodeASRUpstreamError, "the speech service reported an error",
     "Read the message that came with it; try again."},
};

}  // namespace

std::span<const CodeWords> codeWordsTable() {
  return kTable;
}

// Compares whole codes, case included, so a prefix or another spelling finds nothing and the
// caller must be ready for null. The pointer leads into the static table and is not the caller's
// to free.
const CodeWords* findCodeWords(std::string_view code) {
  for (const auto& entry : kTable) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

}  // namespace zemlo::stream
