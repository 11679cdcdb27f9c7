// ecr-client: sends one ECR request to a bridge and shows the reply as a person reads it.
#include <asio.hpp>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"
#include "key_material.h"
#include "protocol/bytes.h"
#include "protocol/frames.h"
#include "protocol/tag_dictionary.h"
#include "protocol/tags.h"
#include "protocol/tlv.h"
#include "protocol/value_rendering.h"

namespace {

using asio::ip::tcp;

// Exit statuses; 0 means the reply carried response code 000.
enum ExitStatus : int {
  kExitOk = 0,
  kExitResponseCode = 1,  // a reply with another response code, or none at all
  kExitUsage = 2,         // command line, key file or other local problem
  kExitNoReply = 3,       // the bridge closed the connection without answering
  kExitTimeout = 4,       // no complete reply within the time-out
  kExitConnect = 5,       // could not connect or send
  kExitBadReply = 6,      // the answer is not a well-formed reply frame
};

// The bridge reads one request of at most this many bytes and refuses shorter ones than
// kMinFrameBytes.
constexpr std::size_t kBridgeReadSize = 1024;

// Sent to stdout with exit 0 for -h or --help, and printed after the error text on stderr for any
// command-line error.
const char* const kUsage =
    "usage: ecr-client [options] trade\n"
    "       ecr-client [options] SETFLOW <sale-id>\n"
    "       ecr-client [options] [trade | SETFLOW <sale-id>] [TAG=VALUE...]\n"
    "\n"
    "Sends one request to the bridge and shows the decoded reply. Elements are written\n"
    "TAG=text, TAG=hex:0A1B.. or TAG=text:.. (TAG is four hex digits, e.g. CC00=trade).\n"
    "An element with a header tag (DBA7, DB29, DBA6, D700, D701, D602) replaces that\n"
    "header element; any other element is appended after the request's own.\n"
    "\n"
    "options:\n"
    "  --host HOST          bridge address (default 127.0.0.1)\n"
    "  --port PORT          bridge port (default 9000)\n"
    "  --timeout SECONDS    give up waiting for the reply after this long (default 5)\n"
    "  --operation TEXT     DBA7 operation (default VEM)\n"
    "  --terminal ID        DB29 terminal id (default 00000001)\n"
    "  --reader ID          DBA6 reader id (default: not sent)\n"
    "  --app NAME           D700 terminal application name (default ecr-client)\n"
    "  --app-version TEXT   D701 application version (default: not sent)\n"
    "  --model TEXT         D602 terminal model (default: not sent)\n"
    "  --bare               send only the elements given as TAG=VALUE\n"
    "  --class BYTE         message class, hex (default 01)\n"
    "  --command BYTE       command byte, hex (default 01)\n"
    "  --version 1|2        1: plain payload (default); 2: enciphered (level 2)\n"
    "  --key-file FILE      version 2: the build's key file (kek and enciphered table)\n"
    "  --table FILE         version 2: a plain key table instead of a key file\n"
    "  --key-indices I,J,K  version 2: the three key indices, 0-255 (default 1,2,3)\n"
    "  --hex                show both frames as hex dumps\n"
    "  --json               print the decoded reply as JSON\n"
    "  -h, --help           this text\n"
    "\n"
    "exit status: 0 response code 000; 1 another response code; 2 usage or local error;\n"
    "3 no reply; 4 time-out; 5 cannot connect; 6 malformed reply\n";

// One element of the request, value as bytes.
struct RequestElement {
  std::string tag;
  Bytes value;
};

// Filled by DefaultOptions, then changed by ParseCommandLine, then read-only. Exchanger keeps a
// reference to it, so it must outlive the exchange.
struct Options {
  std::string host = "127.0.0.1";
  std::string port = "9000";
  std::chrono::milliseconds timeout{5000};
  // An element with an empty value here is left out of the request, so a header option or a TAG=
  // element given an empty value removes that element.
  std::vector<RequestElement> header;  // in wire order; filled with the defaults
  bool bare = false;
  std::vector<RequestElement> elements;  // request command and TAG=VALUE elements
  std::uint8_t ecrClass = 1;
  std::uint8_t ecrCommand = 1;
  int version = 1;
  std::string keyOption;  // "--key-file" or "--table"
  std::string keyPath;
  std::array<std::uint8_t, 3> keyIndices{1, 2, 3};
  bool hex = false;
  bool json = false;
};

// Sets the six header tags in the order they go on the wire. Reader id, application version and
// model start empty, so they are omitted unless the user fills them. ParseCommandLine relies on
// all six being present.
Options DefaultOptions() {
  Options o;
  o.header = {{std::string(tags::kOperation), ToBytes("VEM")},
              {std::string(tags::kTerminalId), ToBytes("00000001")},
              {std::string(tags::kReaderId), {}},
              {std::string(tags::kTermAppName), ToBytes("ecr-client")},
              {std::string(tags::kAppVersion), {}},
              {std::string(tags::kTerminalModel), {}}};
  return o;
}

// Header elements left empty are not sent.
RequestElement* HeaderElement(Options& o, std::string_view tag) {
  // Linear search. The first element with an equal tag wins, and tags are compared as written,
  // which is why ParseElementArg upper-cases them.
  for (RequestElement& e : o.header)
    if (e.tag == tag) return &e;
  return nullptr;
}

// ---- command line --------------------------------------------------------------

Err ParseTimeout(const std::string& text, std::chrono::milliseconds& out) {
  // std::stod throws on text that has no number at all, and on out-of-range values. Both land in
  // the empty catch and fall through to the error below.
  try {
    std::size_t used = 0;
    const double seconds = std::stod(text, &used);
    // used == text.size() rejects trailing junk such as "5s". The comparisons reject negative,
    // zero and NaN values, since NaN fails seconds > 0.
    if (used == text.size() && seconds > 0 && seconds <= 3600) {
      // Rounds to the nearest millisecond. For example, "2.5" gives 2500 ms, and "0.0004" gives
      // 0.4 + 0.5 = 0.9, which truncates to 0.
      out = std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
      // A positive input that rounds to 0 ms is raised to 1 ms, so the timer never expires
      // immediately.
      if (out.count() == 0) out = std::chrono::milliseconds(1);
      return std::nullopt;
    }
  } catch (const std::exception&) {
  }
  return MakeErr("the time-out must be a number of seconds above 0, not '" + text + "'");
}

Err ParseKeyIndices(const std::string& text, std::array<std::uint8_t, 3>& out) {
  // Splits on every comma without trimming, starting from one empty part. "1,2" gives two parts
  // and "1,2,3,4" gives four; both are refused by the count check.
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == ',')
      parts.emplace_back();
    else
      parts.back() += c;
  }
  if (parts.size() != 3) return MakeErr("--key-indices needs three indices like 1,2,3");
  for (std::size_t i = 0; i < 3; ++i)
    if (Err e = keymat::ParseByte(parts[i], 10, out[i])) return MakeErr("key index " + e->text + " (0-255)");
  return std::nullopt;
}

bool IsTagText(const std::string& t) {
  // Exactly four hex digits in either case. For example, "cc00" passes and "CC0" or "CC0G" do not.
  if (t.size() != 4) return false;
  for (char c : t)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// TAG=text, TAG=hex:.. or TAG=text:.. into an element with an upper-case tag.
Err ParseElementArg(const std::string& arg, RequestElement& out) {
  // Callers only pass arguments that contain '=', so eq is a real position and the substrings
  // below are well defined.
  const std::size_t eq = arg.find('=');
  std::string tag = arg.substr(0, eq);
  if (!IsTagText(tag)) return MakeErr("'" + arg + "': the tag must be four hex digits, as in CC00=trade");
  // Upper-casing lets "db29=..." match the header tag in HeaderElement and compare equal to
  // tags::k constants elsewhere.
  for (char& c : tag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string value = arg.substr(eq + 1);
  out.tag = tag;
  // The "text:" prefix lets a value that itself starts with "hex:" be sent literally. For example,
  // "CC00=text:hex:00" sends the six characters "hex:00".
  if (value.rfind("hex:", 0) == 0) {
    if (Err e = keymat::ParseHex(value.substr(4), out.value)) return MakeErr("'" + arg + "': " + e->text);
  } else if (value.rfind("text:", 0) == 0) {
    out.value = ToBytes(value.substr(5));
  } else {
    out.value = ToBytes(value);
  }
  // The limit is checked on the final bytes, so "hex:" input counts decoded bytes: 510 hex digits
  // is the most allowed.
  if (out.value.size() > 255) return MakeErr("'" + arg + "': a value holds at most 255 bytes");
  return std::nullopt;
}

// The positional arguments: TAG=VALUE elements and at most one request word, in any order.
Err ParsePositionals(const std::vector<std::string>& args, Options& o) {
  // Options have already been removed by ParseCommandLine, so args holds only request words and
  // TAG=VALUE strings, in their command-line order.
  bool haveRequest = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "trade" || args[i] == "SETFLOW") {
      if (haveRequest) return MakeErr("give only one request (trade or SETFLOW)");
      haveRequest = true;
      // The request word becomes a command element at its position among the TAG=VALUE elements,
      // so elements given before it are sent before it.
      o.elements.push_back({std::string(tags::kCommand), ToBytes(args[i])});
      if (args[i] == "trade") continue;
      // SETFLOW consumes the next argument as the sale id unless it is missing or contains '='.
      // Note that "SETFLOW trade" would take "trade" as the id.
      if (i + 1 >= args.size() || args[i + 1].find('=') != std::string::npos)
        return MakeErr("SETFLOW needs the sale id, as in: SETFLOW 417");
      o.elements.push_back({std::string(tags::kSaleId), ToBytes(args[++i])});
      continue;
    }
    if (args[i].find('=') == std::string::npos)
      return MakeErr("unknown request '" + args[i] + "': use trade, SETFLOW <sale-id> or TAG=VALUE elements");
    RequestElement e;
    if (Err err = ParseElementArg(args[i], e)) return err;
    // With --bare there is no header, so even header tags are appended as ordinary elements.
    // Otherwise a header tag overwrites that header value, and a later duplicate wins.
    RequestElement* h = o.bare ? nullptr : HeaderElement(o, e.tag);
    if (h)
      h->value = e.value;
    else
      o.elements.push_back(std::move(e));
  }
  // Checked after the loop, so it only fires when no positional argument was given at all; options
  // alone are not enough to send.
  if (args.empty()) return MakeErr("nothing to send: give trade, SETFLOW <sale-id> or elements");
  return std::nullopt;
}

enum class ParseResult { Run, Help, Error };

ParseResult ParseCommandLine(const std::vector<std::string>& args, Options& o, std::string& error) {
  // Each pair maps an option to the header tag it sets. HeaderElement must find every one of these
  // tags in o.header, which holds when o comes from DefaultOptions.
  const std::vector<std::pair<std::string, std::string_view>> headerOptions = {
      {"--operation", tags::kOperation}, {"--terminal", tags::kTerminalId},
      {"--reader", tags::kReaderId},     {"--app", tags::kTermAppName},
      {"--app-version", tags::kAppVersion}, {"--model", tags::kTerminalModel}};
  const auto fail = [&](const Err& e) {
    error = e->text;
    return ParseResult::Error;
  };
  std::vector<std::string> positionals;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inlineValue;
    // Only arguments starting with "--" are split at '=', so positional elements such as
    // "CC00=trade" stay whole.
    if (name.rfind("--", 0) == 0 && name.find('=') != std::string::npos) {
      inlineValue = name.substr(name.find('=') + 1);
      name = name.substr(0, name.find('='));
    }
    // Takes the inline "--opt=value" part if there is one, otherwise consumes the next argument,
    // even if that argument starts with "--". It returns false and sets error when neither exists.
    const auto value = [&](std::string& out) -> bool {
      if (inlineValue) {
        out = *inlineValue;
        return true;
      }
      if (i + 1 >= args.size()) {
        error = "option " + name + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    std::string v;
    if (name == "-h" || name == "--help") return ParseResult::Help;
    if (name == "--hex") {
      o.hex = true;
    } else if (name == "--json") {
      o.json = true;
    } else if (name == "--bare") {
      o.bare = true;
    } else if (name == "--host") {
      if (!value(o.host)) return ParseResult::Error;
    } else if (name == "--port") {
      if (!value(o.port)) return ParseResult::Error;
    } else if (name == "--timeout") {
      if (!value(v)) return ParseResult::Error;
      if (Err e = ParseTimeout(v, o.timeout)) return fail(e);
    } else if (name == "--class" || name == "--command") {
      if (!value(v)) return ParseResult::Error;
      // The ternary chooses which byte receives the value. The byte is parsed as hex, so "--class
      // 1F" gives 0x1F.
      if (Err e = keymat::ParseByte(v, 16, name == "--class" ? o.ecrClass : o.ecrCommand))
        return fail(MakeErr(name + ": " + e->text + " (hex, 00-FF)"));
    } else if (name == "--version") {
      if (!value(v)) return ParseResult::Error;
      if (v != "1" && v != "2") return fail(MakeErr("--version is 1 or 2, not '" + v + "'"));
      o.version = v == "1" ? 1 : 2;
    } else if (name == "--key-file" || name == "--table") {
      // Whichever of --key-file or --table comes last decides both the option name and the path
      // passed to keymat::LoadTable.
      o.keyOption = name;
      if (!value(o.keyPath)) return ParseResult::Error;
    } else if (name == "--key-indices") {
      if (!value(v)) return ParseResult::Error;
      if (Err e = ParseKeyIndices(v, o.keyIndices)) return fail(e);
    } else if (name.rfind("--", 0) == 0) {
      bool known = false;
      for (const auto& [option, tag] : headerOptions) {
        if (name != option) continue;
        known = true;
        if (!value(v)) return ParseResult::Error;
        // Header options are applied while scanning. A TAG=VALUE element for the same tag is
        // applied later by ParsePositionals, so it overrides the option.
        HeaderElement(o, tag)->value = ToBytes(v);
      }
      if (!known) return fail(MakeErr("unknown option " + name));
    } else {
      positionals.push_back(args[i]);
    }
  }
  // Positionals are parsed only after every option, so --bare takes effect wherever it appears on
  // the line.
  if (Err e = ParsePositionals(positionals, o)) return fail(e);
  // The key check comes last because --version and the key option may appear in either order.
  if (o.version == 2 && o.keyPath.empty())
    return fail(MakeErr("version 2 needs the key table: --key-file FILE or --table FILE"));
  return ParseResult::Run;
}

// ---- request -------------------------------------------------------------------

DataElementList RequestList(const Options& o) {
  DataElementList list;
  list.EcrVersion = static_cast<std::uint8_t>(o.version);
  list.EcrClass = o.ecrClass;
  list.EcrCommand = o.ecrCommand;
  // Header elements go first in header order, then the request elements in command-line order.
  // With --bare only the latter are sent.
  if (!o.bare)
    for (const RequestElement& e : o.header)
      if (!e.value.empty()) list.AddRawElement(e.tag, e.value);
  for (const RequestElement& e : o.elements) list.AddRawElement(e.tag, e.value);
  return list;
}

Err BuildRequestFrame(const Options& o, const DataElementList& list, Bytes& frame) {
  if (o.version == 1) {
    // Version 1 sends the list's own raw encoding, with no key material needed.
    frame = list.GetECRRawBytes();
    return std::nullopt;
  }
  // The key table is kept in a keymat::Secret that lives only for this function.
  keymat::Secret table;
  if (Err e = keymat::LoadTable(o.keyOption, o.keyPath, table.b)) return e;
  Bytes payload;
  // Only the tag values are enciphered; class, command and the three key indices are passed in
  // alongside them.
  if (Err e = keymat::EncipherLevel2(table.b, o.ecrClass, o.ecrCommand, o.keyIndices, list.GetTagValues(), payload))
    return e;
  // The payload is checked against kMaxFramePayloadBytes before it is wrapped by EncodeEcrFrame,
  // so an oversized request becomes a local error (exit 2) instead of a frame.
  if (payload.size() > kMaxFramePayloadBytes) return MakeErr("the request is too long for one frame");
  frame = EncodeEcrFrame(2, payload);
  return std::nullopt;
}

// ---- exchange ------------------------------------------------------------------

enum class Outcome { Reply, NoReply, Timeout, ConnectFailed, BadReply };

struct Exchange {
  Outcome outcome = Outcome::NoReply;
  Bytes reply;
  std::string detail;  // the reason in words for anything but a reply
};

// False while EcrFrameLength cannot yet give a length, or while fewer bytes than that length have
// arrived. Extra trailing bytes still count as complete.
bool FrameComplete(const Bytes& b) {
  const std::optional<std::size_t> length = EcrFrameLength(b);
  return length && b.size() >= *length;
}

// Connects, writes the request and reads until one reply frame is complete, the peer
// closes, or the time-out (counted from the start) runs out.
class Exchanger {
 public:
  Exchanger(const Options& o, Bytes request) : o_(o), request_(std::move(request)) {}

  Exchange Run() {
    // The timer starts before the resolve, so the time-out covers resolving, connecting, sending
    // and reading together.
    timer_.expires_after(o_.timeout);
    timer_.async_wait([this](const asio::error_code& ec) {
      // A cancelled wait reports an error, so the handler does nothing when Finish cancelled the
      // timer first.
      if (ec) return;
      Finish(Outcome::Timeout, fmt::format("no complete reply from {} within {} s", Peer(),
                                           static_cast<double>(o_.timeout.count()) / 1000));
    });
    // Each step starts the next from its completion handler: resolve, connect, write the whole
    // request, then read. Any failure goes straight to Finish.
    resolver_.async_resolve(o_.host, o_.port, [this](const asio::error_code& ec, tcp::resolver::results_type r) {
      if (ec) return Finish(Outcome::ConnectFailed, "cannot resolve " + o_.host + ": " + ec.message());
      asio::async_connect(socket_, r, [this](const asio::error_code& ec2, const tcp::endpoint&) {
        if (ec2) return Finish(Outcome::ConnectFailed, "cannot connect to " + Peer() + ": " + ec2.message());
        asio::async_write(socket_, asio::buffer(request_), [this](const asio::error_code& ec3, std::size_t) {
          if (ec3) return Finish(Outcome::ConnectFailed, "cannot send to " + Peer() + ": " + ec3.message());
          ReadMore();
        });
      });
    });
    // Returns once no handler is pending. That happens after Finish has cancelled the timer and
    // resolver and closed the socket.
    io_.run();
    return result_;
  }

 private:
  std::string Peer() const { return o_.host + ":" + o_.port; }

  void ReadMore() {
    socket_.async_read_some(asio::buffer(chunk_), [this](const asio::error_code& ec, std::size_t n) {
      // The bytes are appended before the error is examined, so data that arrives together with
      // end-of-stream is still counted.
      result_.reply.insert(result_.reply.end(), chunk_.begin(), chunk_.begin() + n);
      // A wrong first byte ends the exchange at once, without waiting for a length that may never
      // be readable.
      if (!result_.reply.empty() && result_.reply[0] != 0x01)
        return Finish(Outcome::BadReply, "the answer does not start with 0x01");
      // Completeness is checked before end-of-stream, so a full reply followed by the bridge
      // closing counts as a reply.
      if (FrameComplete(result_.reply)) return Finish(Outcome::Reply, "");
      // A reset is treated like an orderly close: an empty buffer means no reply, and a partial
      // buffer means a malformed one.
      if (ec == asio::error::eof || ec == asio::error::connection_reset) {
        if (result_.reply.empty())
          return Finish(Outcome::NoReply, Peer() + " closed the connection without answering");
        return Finish(Outcome::BadReply, fmt::format("the connection closed after {} bytes of an incomplete reply",
                                                     result_.reply.size()));
      }
      if (ec) return Finish(Outcome::ConnectFailed, "cannot read from " + Peer() + ": " + ec.message());
      ReadMore();
    });
  }

  void Finish(Outcome outcome, std::string detail) {
    // The first outcome wins. After the socket is closed, the still-pending read or timer handler
    // can call Finish again, and done_ makes that call a no-op.
    if (done_) return;
    done_ = true;
    result_.outcome = outcome;
    result_.detail = std::move(detail);
    timer_.cancel();
    resolver_.cancel();
    asio::error_code ignored;
    socket_.close(ignored);
  }

  const Options& o_;
  const Bytes request_;
  asio::io_context io_;
  tcp::resolver resolver_{io_};
  tcp::socket socket_{io_};
  asio::steady_timer timer_{io_};
  // Receives each read; its contents are copied into result_.reply right away.
  std::array<std::uint8_t, 4096> chunk_{};
  Exchange result_;
  bool done_ = false;
};

// ---- reply ---------------------------------------------------------------------

std::string Rendered(const DataElement& e) { return IsMaskedTag(e.Tag) ? std::string("XXXX") : e.DisplayValue(); }

// Amount rendering with at least `minDecimals` decimals and no trailing zeros beyond them;
// anything that is not a plain decimal number is left as it is.
std::string FixedDecimals(const std::string& amount, std::size_t minDecimals) {
  // Only digits, '-' and '.' are reshaped; an empty string or text such as "n/a" is returned
  // unchanged.
  if (amount.empty() || amount.find_first_not_of("-.0123456789") != std::string::npos) return amount;
  std::string out = amount;
  // The digits are padded up to minDecimals, and only then are zeros beyond it stripped. With 2
  // decimals: "12.5" gives "12.50", "12.3400" gives "12.34", "7" gives "7.00", and "1.23456" is
  // kept as it is.
  std::size_t dot = out.find('.');
  if (dot == std::string::npos) {
    dot = out.size();
    out += '.';
  }
  while (out.size() - dot - 1 < minDecimals) out += '0';
  while (out.size() - dot - 1 > minDecimals && out.back() == '0') out.pop_back();
  return out;
}

// Display width of UTF-8 text: one column per code point.
std::size_t Width(const std::string& s) {
  std::size_t w = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++w;
  return w;
}

std::string Pad(const std::string& s, std::size_t width, bool right) {
  // A string already at or beyond the width gets no fill and is not cut.
  const std::string fill(width > Width(s) ? width - Width(s) : 0, ' ');
  return right ? fill + s : s + fill;
}

struct SaleRow {
  std::array<std::string, 8> cells;  // sale, date, grade, product, volume, price, money, paid
};

std::string NestedValue(const DataElementList& sale, std::string_view tag) {
  std::size_t at = 0;
  // Looks up the element at index 0 for the tag inside one sale. A missing tag gives an empty
  // cell, not an error.
  const DataElement* e = sale.FindElementByIndex(tag, at);
  return e ? Rendered(*e) : std::string();
}

SaleRow SaleRowOf(const DataElement& block) {
  DataElementList sale;
  block.GetOneLevelBlock(sale);
  // The paid flag is read as a raw value, not through Rendered. "1" and "0" become yes and no, and
  // any other value is shown as it came.
  const std::string paid = sale.GetValueFromStart(tags::kUploaded);
  return {{NestedValue(sale, tags::kSaleId), NestedValue(sale, tags::kSaleDate),
           NestedValue(sale, tags::kGradeCode), NestedValue(sale, tags::kProductName),
           FixedDecimals(NestedValue(sale, tags::kVolume), 3), FixedDecimals(NestedValue(sale, tags::kPrice), 2),
           FixedDecimals(NestedValue(sale, tags::kMoney), 2), paid == "1" ? "yes" : paid == "0" ? "no" : paid}};
}

std::string SalesTable(const std::vector<SaleRow>& rows) {
  const std::array<std::string, 8> heads = {"Sale", "Date", "Grade", "Product", "Volume", "Price", "Money", "Paid"};
  // Numeric columns (sale, grade, volume, price, money) are right-aligned; text columns are
  // left-aligned.
  const std::array<bool, 8> right = {true, false, true, false, true, true, true, false};
  std::array<std::size_t, 8> width{};
  for (std::size_t c = 0; c < 8; ++c) {
    width[c] = Width(heads[c]);
    // Each column is as wide as its widest cell, heading included, measured in code points.
    for (const SaleRow& r : rows) width[c] = std::max(width[c], Width(r.cells[c]));
  }
  const auto line = [&](const std::array<std::string, 8>& cells) {
    std::string out;
    for (std::size_t c = 0; c < 8; ++c) {
      std::string cell = Pad(cells[c], width[c], right[c]);
      // The last column is written unpadded, so its width entry is never used for filling.
      if (c == 7) cell = cells[c];  // no trailing blanks on the last column
      out += (c ? "  " : "") + cell;
    }
    return out + "\n";
  };
  std::string out = line(heads);
  for (const SaleRow& r : rows) out += line(r.cells);
  return out;
}

bool IsReplyFrameTag(const std::string& tag) {
  // These four tags are shown in the response line and the sales table, so the "Other elements"
  // list skips them.
  return tag == tags::kTradeBlock || tag == tags::kTradeBlockCount || tag == tags::kResponseCode ||
         tag == tags::kResponseMessage;
}

std::string HumanReport(const DataElementList& reply) {
  std::string out;
  const std::string code = reply.GetValueFromStart(tags::kResponseCode);
  const std::string msg = reply.GetValueFromStart(tags::kResponseMessage);
  // The response message is shown only next to a code; a reply without a code says so, even if it
  // carries a message.
  out += code.empty() ? "Response: no response code\n" : "Response: " + code + " " + msg + "\n";
  std::vector<SaleRow> rows;
  for (const DataElement& e : reply.Elements)
    if (e.Tag == tags::kTradeBlock) rows.push_back(SaleRowOf(e));
  if (!rows.empty()) {
    out += "\n" + SalesTable(rows);
    const std::string count = reply.GetValueFromStart(tags::kTradeBlockCount);
    out += fmt::format("\n{} sale{}", rows.size(), rows.size() == 1 ? "" : "s");
    // The count element is shown only when it disagrees with the number of trade blocks found. For
    // example, 2 blocks with a count of 3 gives "2 sales (trade count 3)".
    if (!count.empty() && count != std::to_string(rows.size())) out += " (trade count " + count + ")";
    out += "\n";
  }
  bool headed = false;
  for (const DataElement& e : reply.Elements) {
    if (IsReplyFrameTag(e.Tag)) continue;
    // The heading is printed once, before the first element that is not a reply-frame tag, and
    // never if there is none.
    if (!headed) out += "\nOther elements:\n";
    headed = true;
    out += fmt::format("  {} {}: {}\n", e.Tag, e.GetTagName(), Rendered(e));
  }
  return out;
}

nlohmann::json JsonReport(const DataElementList& reply) {
  nlohmann::json j;
  j["version"] = reply.EcrVersion;
  j["class"] = reply.EcrClass;
  j["command"] = reply.EcrCommand;
  j["response_code"] = reply.GetValueFromStart(tags::kResponseCode);
  j["response_msg"] = reply.GetValueFromStart(tags::kResponseMessage);
  j["sales"] = nlohmann::json::array();
  j["elements"] = nlohmann::json::array();
  for (const DataElement& e : reply.Elements) {
    // Every element is listed here, trade blocks included; each trade block is also expanded into
    // "sales" below.
    j["elements"].push_back({{"tag", e.Tag}, {"name", e.GetTagName()}, {"length", e.Length}, {"value", Rendered(e)}});
    if (e.Tag != tags::kTradeBlock) continue;
    DataElementList sale;
    e.GetOneLevelBlock(sale);
    std::map<std::string, std::string> members;
    // The sale's members are collected into a std::map, so keys appear in sorted order in the
    // JSON.
    sale.GetJSON(members);
    j["sales"].push_back(members);
  }
  return j;
}

void WriteOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed after each write so the output stays in order with the warnings that Complain sends to
  // stderr.
  std::fflush(stdout);
}

void Complain(const std::string& text) { std::fprintf(stderr, "ecr-client: %s\n", text.c_str()); }

std::string FrameDump(const std::string& what, const Bytes& frame) {
  return fmt::format("{} frame ({} bytes):\n{}", what, frame.size(), HexDump(frame));
}

int Run(const Options& o) {
  const DataElementList request = RequestList(o);
  Bytes frame;
  if (Err e = BuildRequestFrame(o, request, frame)) {
    Complain(e->text);
    return kExitUsage;
  }
  // These two checks only warn; the frame is sent anyway, so the bridge's own reaction can be
  // observed.
  if (frame.size() > kBridgeReadSize)
    Complain(fmt::format("warning: the request is {} bytes; the bridge reads only the first {}", frame.size(),
                         kBridgeReadSize));
  if (frame.size() < kMinFrameBytes)
    Complain(fmt::format("warning: the request is {} bytes; the bridge refuses frames under {}", frame.size(),
                         kMinFrameBytes));
  // In JSON mode the hex goes into the JSON object instead, keeping stdout a single JSON document.
  if (o.hex && !o.json) WriteOut(FrameDump("Request", frame) + "\n");

  Exchanger exchanger(o, frame);
  const Exchange x = exchanger.Run();
  // A partial or malformed reply is still dumped, which helps diagnose the BadReply and Timeout
  // outcomes below.
  if (o.hex && !o.json && !x.reply.empty()) WriteOut(FrameDump("Reply", x.reply) + "\n");
  switch (x.outcome) {
    case Outcome::Reply:
      break;
    case Outcome::NoReply:
      Complain("no reply: " + x.detail);
      return kExitNoReply;
    case Outcome::Timeout:
      Complain("time-out: " + x.detail);
      return kExitTimeout;
    case Outcome::ConnectFailed:
      Complain(x.detail);
      return kExitConnect;
    case Outcome::BadReply:
      Complain("malformed reply: " + x.detail);
      return kExitBadReply;
  }

  DataElementList reply;
  // The transport only checked the first byte and the length, so a frame can still fail to decode
  // here.
  if (Err e = DecodeReplyFrame(x.reply, reply)) {
    Complain("malformed reply: " + e->text);
    return kExitBadReply;
  }
  if (o.json) {
    nlohmann::json j = JsonReport(reply);
    if (o.hex) {
      j["request_hex"] = UpperHex(frame);
      j["reply_hex"] = UpperHex(x.reply);
    }
    // The replace handler swaps invalid UTF-8 in values for replacement characters instead of
    // making dump throw.
    WriteOut(j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  } else {
    WriteOut(HumanReport(reply));
  }
  // The code is compared as text, so only exactly "000" succeeds. An empty or different code exits
  // 1 after the report has been printed.
  const std::string code = reply.GetValueFromStart(tags::kResponseCode);
  if (code == "000") return kExitOk;
  Complain(code.empty() ? "the reply carries no response code"
                        : "response code " + code + ": " + reply.GetValueFromStart(tags::kResponseMessage));
  return kExitResponseCode;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = DefaultOptions();
  std::string error;
  // argv[0] is dropped, so the parser sees only the user's arguments.
  switch (ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), o, error)) {
    case ParseResult::Help:
      WriteOut(kUsage);
      return kExitOk;
    case ParseResult::Error:
      std::fprintf(stderr, "ecr-client: %s\n\n%s", error.c_str(), kUsage);
      return kExitUsage;
    case ParseResult::Run:
      break;
  }
  return Run(o);
}
