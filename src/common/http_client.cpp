#include "common/http_client.h"
#include "common/text.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <new>
#include <string_view>

namespace tarvo {
namespace {

// curl_global_init is not thread-safe; a function-local static runs it exactly once.
bool curlReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// An empty method means GET.
std::string_view methodOf(const HttpRequest& request) {
  return request.method.empty() ? std::string_view("GET") : std::string_view(request.method);
}

// "GET" -> "Get", the way errors name the operation.
std::string operationName(std::string_view method) {
  return std::string(method.substr(0, 1)) + asciiLower(method.substr(1));
}

// Double-quoted with escapes, so a URL with odd bytes still reads as one token in a log line.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\x%02x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::unexpected<Error> requestError(const HttpRequest& request, std::string_view reason) {
  return fail(operationName(methodOf(request)) + " " + quoted(request.url) + ": " +
              std::string(reason));
}

// Appends to a whole-body answer up to its limit; past it, keeps what fits and stops the transfer.
struct LimitedBody {
  std::string* body = nullptr;
  std::size_t limit = 0;
  bool overLimit = false;
};

std::size_t appendBody(char* data, std::size_t length, LimitedBody& target) {
  try {
    const std::size_t room = target.limit - target.body->size();
    if (length > room) {
      target.body->append(data, room);
      target.overLimit = true;
      return 0;  // curl stops the transfer with a write error
    }
    target.body->append(data, length);
    return length;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

// The URL must parse with an explicit scheme; curl would otherwise guess "http" for "host/x".
Result<void> checkUrl(const HttpRequest& request) {
  UrlHandle url(curl_url());
  if (!url) return requestError(request, "out of memory");
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0);
  if (rc != CURLUE_OK) return requestError(request, curl_url_strerror(rc));
  return {};
}

// Content-Type is left out unless the caller names it (curl would add a form type for a POST
// body), and "Expect: 100-continue" is never sent so a large body goes out at once.
Result<HeaderList> buildHeaders(const HttpRequest& request) {
  HeaderList list;
  bool hasContentType = false;
  bool hasExpect = false;
  auto append = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    list.release();
    list.reset(grown);
    return true;
  };
  for (const auto& [name, value] : request.headers) {
    const std::string lower = asciiLower(name);
    hasContentType = hasContentType || lower == "content-type";
    hasExpect = hasExpect || lower == "expect";
    // "Name;" is curl's way of sending a header with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) {
      return requestError(request, "out of memory");
    }
  }
  if ((!hasContentType && !append("Content-Type:")) || (!hasExpect && !append("Expect:"))) {
    return requestError(request, "out of memory");
  }
  return list;
}

void setMethod(CURL* handle, const HttpRequest& request) {
  const std::string_view method = methodOf(request);
  if (method == "GET") {
    curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
    return;
  }
  if (method != "POST") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body.empty()) return;
  }
  curl_easy_setopt(handle, CURLOPT_POST, 1L);
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
}

// What the transfer does with the body and whether it may be stopped.
struct Transfer {
  const BodySink* sink = nullptr;
  const StatusCheck* onStatus = nullptr;  // not yet called when set
  CURL* handle = nullptr;
  LimitedBody body;
  std::stop_token stop;
  std::optional<Error> sinkError;
};

std::size_t takeBody(char* data, std::size_t size, std::size_t count, void* target) {
  auto& transfer = *static_cast<Transfer*>(target);
  const std::size_t bytes = size * count;
  if (transfer.body.body != nullptr) return appendBody(data, bytes, transfer.body);
  if (const StatusCheck* check = std::exchange(transfer.onStatus, nullptr)) {
    // Bodies of redirects that are followed never come here: this is the last answer's status.
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    if (auto accepted = (*check)(status); !accepted) {
      transfer.sinkError = accepted.error();
      return 0;
    }
  }
  auto taken = (*transfer.sink)(std::string_view(data, bytes));
  if (taken) return bytes;
  transfer.sinkError = taken.error();
  return 0;
}

int checkStop(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(target)->stop.stop_requested() ? 1 : 0;
}

// One request with the shared settings; the body goes where `transfer` says.
Result<long> perform(const HttpRequest& request, Transfer& transfer) {
  if (!curlReady()) return requestError(request, "curl_global_init failed");
  if (auto valid = checkUrl(request); !valid) return std::unexpected(valid.error());
  auto headers = buildHeaders(request);
  if (!headers) return std::unexpected(headers.error());

  EasyHandle easy(curl_easy_init());
  if (!easy) return requestError(request, "curl_easy_init failed");
  CURL* handle = easy.get();
  transfer.handle = handle;

  char errorText[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  // Only the web: a redirect or URL must not make us read file:// or talk to other services.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // The path goes out as given, "/./" and "//" included.
  curl_easy_setopt(handle, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.connectTimeout.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connectTimeout.count()));
  }
  // Signals for DNS time-outs are unsafe with many threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers->get());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, takeBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  if (transfer.sink != nullptr) {
    // Large reads: a fast stream costs fewer callbacks.
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 256L * 1024L);
    // A peer that vanished without closing is noticed by the kernel.
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
  }
  if (transfer.stop.stop_possible()) {
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, checkStop);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  }
  if (!request.verifyServer) {
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_blob certificate{const_cast<char*>(request.clientCertificate.data()),
                        request.clientCertificate.size(), CURL_BLOB_NOCOPY};
  curl_blob key{const_cast<char*>(request.clientKey.data()), request.clientKey.size(),
                CURL_BLOB_NOCOPY};
  if (!request.clientCertificate.empty()) {
    curl_easy_setopt(handle, CURLOPT_SSLCERT_BLOB, &certificate);
    curl_easy_setopt(handle, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(handle, CURLOPT_SSLKEY_BLOB, &key);
    curl_easy_setopt(handle, CURLOPT_SSLKEYTYPE, "PEM");
  }
  setMethod(handle, request);

  CURLcode rc = curl_easy_perform(handle);
  if (transfer.sinkError) return std::unexpected(*transfer.sinkError);
  if (transfer.body.overLimit) {
    if (!request.truncateBody) {
      return requestError(request,
                          "answer body exceeds " + std::to_string(request.bodyLimit) + " bytes");
    }
    rc = CURLE_OK;  // the status is known; the body was cut at its limit
  }
  if (rc != CURLE_OK) {
    return requestError(request, errorText[0] != '\0' ? errorText : curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

Result<HttpResponse> httpFetch(const HttpRequest& request) {
  HttpResponse response;
  Transfer transfer;
  transfer.body = LimitedBody{&response.body, request.bodyLimit};
  auto status = perform(request, transfer);
  if (!status) return std::unexpected(status.error());
  response.status = *status;
  response.truncated = transfer.body.overLimit;
  return response;
}

Result<long> httpStream(const HttpRequest& request, const BodySink& onData, std::stop_token stop,
                        const StatusCheck& onStatus) {
  Transfer transfer;
  transfer.sink = &onData;
  if (onStatus) transfer.onStatus = &onStatus;
  transfer.stop = std::move(stop);
  return perform(request, transfer);
}

void LineSplitter::emit(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  onLine_(line);
}

Result<void> LineSplitter::feed(std::string_view piece) {
  while (!piece.empty()) {
    const std::size_t end = piece.find('\n');
    if (end == std::string_view::npos) {
      if (partial_.size() + piece.size() >= maxLine_) return fail("line too long");
      partial_.append(piece);
      return {};
    }
    if (partial_.size() + end + 1 > maxLine_) return fail("line too long");
    if (partial_.empty()) {
      emit(piece.substr(0, end));  // the common case: no copy
    } else {
      partial_.append(piece.substr(0, end));
      emit(partial_);
      partial_.clear();
    }
    piece.remove_prefix(end + 1);
  }
  return {};
}

Result<void> LineSplitter::finish() {
  if (!partial_.empty()) emit(partial_);
  partial_.clear();
  return {};
}

}  // namespace tarvo
