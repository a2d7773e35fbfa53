// Reading a Request from the body of a volume call. Only the first JSON value
// of the body is read; whatever follows it is left alone, as Docker Engine's
// own decoders do.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "plugin_protocol/records.h"

namespace plugin_protocol {
namespace {

using json = nlohmann::json;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

enum class Field { kNone, kName, kOpts, kMountID };

// An exact match wins over a case-folded one.
Field fieldOf(std::string_view key) {
  if (key == "Name") return Field::kName;
  if (key == "Opts") return Field::kOpts;
  if (key == "MountID") return Field::kMountID;
  if (asciiEqualFold(key, "Name")) return Field::kName;
  if (asciiEqualFold(key, "Opts")) return Field::kOpts;
  if (asciiEqualFold(key, "MountID")) return Field::kMountID;
  return Field::kNone;
}

// The JSON parser rejects numbers beyond the range of a double, although they
// are valid JSON. No field takes a number, so only a number's kind counts:
// a second reading sees every number as "0" padded with blanks to the same
// length, which keeps positions in messages true.
std::string withNumbersAsZero(std::string_view body) {
  std::string tamed(body);
  auto digit = [&](size_t k) { return k < tamed.size() && tamed[k] >= '0' && tamed[k] <= '9'; };
  size_t i = 0;
  while (i < tamed.size()) {
    char c = tamed[i];
    if (c == '"') {
      for (++i; i < tamed.size() && tamed[i] != '"'; ++i) {
        if (tamed[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    // Only where a token can start: a "0" must not join what stands before
    // it into a valid token, as in "1.-1" or "--1".
    bool tokenStart =
        i == 0 || std::string_view(" \t\n\r[{:,").find(body[i - 1]) != std::string_view::npos;
    if ((c != '-' && !digit(i)) || !tokenStart) {
      ++i;
      continue;
    }
    // Exactly the JSON number grammar, so the span is the parser's token.
    size_t end = i;
    if (tamed[end] == '-') ++end;
    if (!digit(end)) {
      i = end;
      continue;
    }
    if (tamed[end] == '0') {
      ++end;
    } else {
      while (digit(end)) ++end;
    }
    if (end < tamed.size() && tamed[end] == '.' && digit(end + 1)) {
      ++end;
      while (digit(end)) ++end;
    }
    if (end < tamed.size() && (tamed[end] == 'e' || tamed[end] == 'E')) {
      size_t exp = end + 1;
      if (exp < tamed.size() && (tamed[exp] == '+' || tamed[exp] == '-')) ++exp;
      if (digit(exp)) {
        end = exp;
        while (digit(end)) ++end;
      }
    }
    tamed[i] = '0';
    for (size_t k = i + 1; k < end; ++k) tamed[k] = ' ';
    i = end;
  }
  return tamed;
}

// Takes the parser's events and applies them to a Request, failing at the
// first value of the wrong kind.
class RequestSax : public nlohmann::json_sax<json> {
 public:
  explicit RequestSax(size_t bodySize) : bodySize_(bodySize) {}

  bool null() override {
    switch (at_) {
      case At::kTop:
        at_ = At::kDone;
        return true;
      case At::kName:
      case At::kMountID:
        at_ = At::kMembers;
        return true;
      case At::kOpts:
        request_.Options.reset();
        at_ = At::kMembers;
        return true;
      case At::kOptValue:
        (*request_.Options)[optionKey_].clear();
        at_ = At::kOptMembers;
        return true;
      default:
        return scalar("null");
    }
  }
  bool boolean(bool) override { return scalar("bool"); }
  bool number_integer(number_integer_t) override { return scalar("number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("number"); }
  bool binary(binary_t&) override { return scalar("binary"); }

  bool string(string_t& value) override {
    switch (at_) {
      case At::kName:
        request_.Name = std::move(value);
        at_ = At::kMembers;
        return true;
      case At::kMountID:
        request_.MountID = std::move(value);
        at_ = At::kMembers;
        return true;
      case At::kOptValue:
        (*request_.Options)[optionKey_] = std::move(value);
        at_ = At::kOptMembers;
        return true;
      default:
        return scalar("string");
    }
  }

  bool start_object(std::size_t) override {
    switch (at_) {
      case At::kTop:
        at_ = At::kMembers;
        return true;
      case At::kOpts:
        if (!request_.Options) request_.Options.emplace();
        at_ = At::kOptMembers;
        return true;
      default:
        return startContainer("object");
    }
  }

  bool key(string_t& key) override {
    if (at_ == At::kSkip) return true;
    if (at_ == At::kOptMembers) {
      optionKey_ = std::move(key);
      at_ = At::kOptValue;
      return true;
    }
    switch (fieldOf(key)) {
      case Field::kName:
        at_ = At::kName;
        break;
      case Field::kOpts:
        at_ = At::kOpts;
        break;
      case Field::kMountID:
        at_ = At::kMountID;
        break;
      case Field::kNone:
        at_ = At::kSkip;
        skipDepth_ = 0;
        break;
    }
    return true;
  }

  bool end_object() override { return endContainer(); }
  bool start_array(std::size_t) override { return startContainer("array"); }
  bool end_array() override { return endContainer(); }

  bool parse_error(std::size_t position, const std::string& lastRead,
                   const nlohmann::detail::exception& ex) override {
    numberOutOfRange_ = ex.id == 406;
    // The parser counts the end of the body as one more byte read.
    std::string where =
        position > bodySize_ ? "at the end of the body" : "at byte " + std::to_string(position);
    message_ = syntaxMessage(where, lastRead, ex.what());
    return false;
  }

  Request& request() { return request_; }
  const std::string& message() const { return message_; }
  bool numberOutOfRange() const { return numberOutOfRange_; }

 private:
  enum class At {
    kTop,         // the body's value
    kMembers,     // inside the request object, between members
    kName,        // the value of "Name"
    kMountID,     // the value of "MountID"
    kOpts,        // the value of "Opts"
    kOptMembers,  // inside the "Opts" object, between members
    kOptValue,    // the value of one option
    kSkip,        // the value of a member that selects no field
    kDone,
  };

  // A scalar value: skipped, or of the wrong kind for where it stands.
  bool scalar(const char* kind) {
    if (at_ == At::kSkip) {
      if (skipDepth_ == 0) at_ = At::kMembers;
      return true;
    }
    return wrongKind(kind);
  }

  bool startContainer(const char* kind) {
    if (at_ != At::kSkip) return wrongKind(kind);
    ++skipDepth_;
    return true;
  }

  bool endContainer() {
    switch (at_) {
      case At::kSkip:
        if (--skipDepth_ == 0) at_ = At::kMembers;
        return true;
      case At::kOptMembers:
        at_ = At::kMembers;
        return true;
      case At::kMembers:
        at_ = At::kDone;
        return true;
      default:
        // The parser never closes a container that wasn't opened.
        return wrongKind("end of container");
    }
  }

  bool wrongKind(const char* kind) {
    std::string where;
    switch (at_) {
      case At::kTop:
        where = "the request, which must be an object";
        break;
      case At::kName:
        where = "field Name of type string";
        break;
      case At::kMountID:
        where = "field MountID of type string";
        break;
      case At::kOpts:
        where = "field Opts of type map of strings";
        break;
      case At::kOptValue:
        where = "option \"" + optionKey_ + "\" of field Opts, which must be a string";
        break;
      default:
        where = "the request";
        break;
    }
    message_ = std::string("json: cannot read ") + kind + " into " + where;
    return false;
  }

  // The parser's own description, without its exception prefix and without
  // the text it last read, which can be long and hold any bytes.
  static std::string syntaxMessage(const std::string& where, const std::string& lastRead,
                                   const std::string& what) {
    std::string_view prefix = "syntax error ";
    size_t start = what.find(prefix);
    if (start == std::string::npos) {
      // Not a syntax error, such as a number out of range.
      size_t colon = what.find("] ");
      std::string detail = colon == std::string::npos ? what : what.substr(colon + 2);
      size_t quote = detail.find(" '");
      if (quote != std::string::npos) detail.erase(quote);
      return "json: " + detail + " " + where;
    }
    std::string detail = what.substr(start + prefix.size());
    std::string echo = "; last read: '" + lastRead + "'";
    size_t at = detail.find(echo);
    if (at != std::string::npos) detail.erase(at, echo.size());
    return "json: syntax error " + where + " " + detail;
  }

  size_t bodySize_;
  Request request_;
  At at_ = At::kTop;
  std::string optionKey_;
  size_t skipDepth_ = 0;
  std::string message_;
  bool numberOutOfRange_ = false;
};

bool parse(std::string_view body, RequestSax* sax) {
  return json::sax_parse(body.begin(), body.end(), sax, json::input_format_t::json,
                         /*strict=*/false);
}

}  // namespace

bool readRequest(std::string_view body, Request* out, std::string* message) {
  bool blank = true;
  for (char c : body) blank = blank && isJsonSpace(c);
  if (blank) {
    *message = "json: the body ended before a JSON value";
    return false;
  }
  RequestSax sax(body.size());
  bool ok = parse(body, &sax);
  if (!ok && sax.numberOutOfRange()) {
    std::string tamed = withNumbersAsZero(body);
    sax = RequestSax(tamed.size());
    ok = parse(tamed, &sax);
  }
  if (!ok) {
    *message = sax.message();
    return false;
  }
  *out = std::move(sax.request());
  return true;
}

}  // namespace plugin_protocol
