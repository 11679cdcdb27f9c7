// The Wireshark dissector under tshark, on a capture of real traffic with the bridge: trade,
// SETFLOW, level-2 and bad-LRC frames, compared with what the bridge wrote to its debug log.
#include <gtest/gtest.h>

#include <asio.hpp>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_process.h"
#include "build_settings.h"
#include "hex.h"
#include "key_material.h"
#include "pg_cluster.h"
#include "protocol/frames.h"
#include "protocol/tag_dictionary.h"
#include "protocol/tags.h"
#include "protocol/tlv.h"
#include "test_process.h"

namespace {

using asio::ip::tcp;
using nlohmann::json;

// Paths of tshark, the Lua dissector and its generated tag table come from build settings.
const std::string kTshark = ROVOVU_TSHARK;
const std::string kDissector = ROVOVU_DISSECTOR;
const std::string kTagTable = ROVOVU_DISSECTOR_TAGS;
// The dissector takes frames on this server port without Decode As, unlike the bridge's own port,
// as the bad-LRC test checks.
constexpr std::uint16_t kStationPort = 9000;

// ---- the bridge and one request over real TCP ---------------------------------------

using Bridge = BridgeWithDatabase;

// One connection: the request as sent, the reply as received, the ports, and the bridge's
// log lines written meanwhile.
struct Exchange {
  Bytes request;
  Bytes reply;
  // Set once the connection is up; it stays 0 when connecting failed, which would leave the frame
  // out of reach in the capture.
  std::uint16_t clientPort = 0;
  // The part of the bridge's log past its length before the exchange.
  std::string log;
  // Empty when the exchange ended normally.
  std::string error;
};

// Sends the request in one write and reads until the bridge closes the connection.
Exchange Send(const Bridge& bridge, const Bytes& request) {
  Exchange ex;
  ex.request = request;
  const std::size_t logBefore = bridge.Log().size();
  asio::io_context io;
  tcp::socket socket(io);
  std::array<std::uint8_t, 4096> chunk{};
  // Each completed read appends its bytes and, when there was no error, starts the next read. The
  // std::function lets the lambda schedule itself again. EOF or a reset counts as the normal end,
  // since the bridge closes the connection after its reply or after refusing.
  std::function<void()> readMore = [&] {
    socket.async_read_some(asio::buffer(chunk), [&](const asio::error_code& ec, std::size_t n) {
      ex.reply.insert(ex.reply.end(), chunk.begin(), chunk.begin() + n);
      if (!ec) return readMore();
      if (ec != asio::error::eof && ec != asio::error::connection_reset) ex.error = ec.message();
    });
  };
  // Connect, then one write of the whole request, then the read chain. Any error stops the chain,
  // which leaves the context without work.
  socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), bridge.Port()),
                       [&](const asio::error_code& ec) {
                         if (ec) {
                           ex.error = ec.message();
                           return;
                         }
                         ex.clientPort = socket.local_endpoint().port();
                         asio::async_write(socket, asio::buffer(ex.request), [&](const asio::error_code& wec, std::size_t) {
                           if (wec) ex.error = wec.message();
                           else readMore();
                         });
                       });
  // run_for returns early only when no handler is pending. A context that is not stopped after 15
  // s means the bridge kept the connection open.
  io.run_for(std::chrono::seconds(15));
  if (!io.stopped()) ex.error = "no end of the reply within 15 s";
  ex.log = bridge.Log().substr(logBefore);
  return ex;
}

// ---- requests ------------------------------------------------------------------------

DataElementList RequestList(const std::vector<std::pair<std::string, Bytes>>& elements) {
  // Version, class and command 1 make a plain request of the class the bridge serves;
  // GetECRRawBytes adds the frame around the TLV run.
  DataElementList list;
  list.EcrVersion = 1;
  list.EcrClass = 1;
  list.EcrCommand = 1;
  for (const auto& [tag, value] : elements) list.AddRawElement(tag, value);
  return list;
}

Bytes TradeRequest() {
  return RequestList({{std::string(tags::kOperation), ToBytes("VEM")},
                      {std::string(tags::kTerminalId), ToBytes("00000001")},
                      {std::string(tags::kTermAppName), ToBytes("wireshark-test")},
                      {std::string(tags::kCommand), ToBytes("trade")}})
      .GetECRRawBytes();
}

// SETFLOW with elements of every rendering besides: masked, time, date, text date, an
// unknown data type, an unknown tag, amounts, a nested block with a masked member and a
// text that is not UTF-8.
Bytes SetflowRequest() {
  // The block is encoded first and carried as the raw bytes of D861. It holds a masked member, a
  // text with a 0xFF byte, a quote and a tab, and the negative amount D00000000025, that is -0.25.
  DataElementList block;
  block.AddRawElement("CC11", std::string_view("2024-01-31"));
  block.AddRawElement("CC10", std::string_view("123"));
  block.AddRawElement("DB99", HexBytes("0A0B"));
  block.AddRawElement("CC15", Bytes{'A', 0xFF, 'I', '-', '9', '5', '"', '\t'});
  block.AddRawElement("CC13", HexBytes("D00000000025"));
  // The top-level values render as 20:01:51, 03/15, the YYMM fallback, 2024-01-31 23:59:59, a hex
  // dump for ABCD, 12.3450, 1234, and a UTF-8 text outside ASCII.
  return RequestList({{std::string(tags::kOperation), ToBytes("VEM")},
                      {std::string(tags::kTerminalId), ToBytes("00000001")},
                      {std::string(tags::kCommand), ToBytes("SETFLOW")},
                      {std::string(tags::kSaleId), ToBytes("405")},
                      {"DB99", HexBytes("0102030405")},
                      {"DB0C", HexBytes("200151")},
                      {"DB0D", HexBytes("0315")},
                      {"DB0E", HexBytes("2412")},
                      {"D680", ToBytes("20240131235959")},
                      {"ABCD", Bytes{'h', 'i', 0x00, 0x7F}},
                      {"CC16", HexBytes("000000123450")},
                      {"CC17", HexBytes("000000123400")},
                      {"D603", ToBytes("Pump мэдээлэл олдсонгүй")},
                      {"D861", block.GetTagValues()}})
      .GetECRRawBytes();
}

// The plain development key table: 4096 bytes.
Bytes DevTable() {
  Bytes table;
  const Err e = keymat::LoadTable("--key-file", ROVOVU_TEST_KEY_FILE, table);
  // A failed load is reported, but the suite goes on with whatever table came back.
  EXPECT_FALSE(e) << ErrText(e);
  return table;
}

// The key indices the level-2 request is enciphered under; without a key table the dissector shows
// them.
const std::array<std::uint8_t, 3> kKeyIndices{7, 7, 9};

// A level-2 trade request whose TLV run leaves three bytes of zero padding in its last
// block, which the bridge parses as one more element (tag 0000).
Bytes LevelTwoRequest(const Bytes& table) {
  std::string app = "l2";
  DataElementList list;
  // Each added + lengthens the run by one byte, so within eight tries the run size modulo 8
  // reaches 5. That leaves (8 - 5) % 8 = 3 bytes of padding; for example, a 45-byte run gives 45 %
  // 8 = 5.
  for (;; app += "+") {
    list = RequestList({{std::string(tags::kOperation), ToBytes("VEM")}, {std::string(tags::kTerminalId), ToBytes("00000002")}, {std::string(tags::kTermAppName), ToBytes(app)},
                        {std::string(tags::kCommand), ToBytes("trade")}});
    if ((8 - list.GetTagValues().size() % 8) % 8 == 3) break;
  }
  Bytes payload;
  // Enciphered as class 1 and command 1, then framed with version 2.
  const Err e = keymat::EncipherLevel2(table, 1, 1, kKeyIndices, list.GetTagValues(), payload);
  EXPECT_FALSE(e) << ErrText(e);
  return EncodeEcrFrame(2, payload);
}

// Requests the bridge refuses without an answer: what it logs, and the note the dissector
// gives the frame.
struct RefusedCase {
  // what names the case, logged is text the bridge's log must contain, and note is the expert note
  // the dissector must give. ex is filled during suite set-up.
  const char* what;
  Bytes request;
  const char* logged;
  const char* note;
  Exchange ex;
};

std::vector<RefusedCase> RefusedCases() {
  Bytes classTwo = RequestList({{std::string(tags::kOperation), ToBytes("VEM")}, {std::string(tags::kTerminalId), ToBytes("00000001")}, {std::string(tags::kCommand), ToBytes("trade")}})
                       .GetECRRawBytes();
  // Byte 4 holds the class, which the bridge logs as 02. The LRC is computed again over every byte
  // between the first and the last, so only the class is wrong.
  classTwo[4] = 2;
  classTwo.back() = ECRGenerateLRC(classTwo.data() + 1, classTwo.size() - 2);
  Bytes startTwo = TradeRequest();
  // The LRC skips the first byte, so changing only that byte leaves the LRC valid.
  startTwo[0] = 0x02;
  const Bytes versionThree = EncodeEcrFrame(3, Bytes(24, 0x41));
  // Two elements only give a 21-byte frame.
  const Bytes tooShort = RequestList({{std::string(tags::kOperation), ToBytes("VEM")}, {std::string(tags::kCommand), ToBytes("trade")}}).GetECRRawBytes();
  return {
      {"class 2", classTwo, "ECR Class Invalid 02", "Class 0x02: the bridge serves only class 01", {}},
      {"start byte 02", startTwo, "soh_byte 0x01 ees oor baina 02", "Starts with 0x02, not 0x01: the bridge refuses it",
       {}},
      {"version 3", versionThree, "ecr_version 0x01 or 0x02 ees oor baina 3",
       "Version 3: the bridge takes only 1 (plain) and 2 (level 2)", {}},
      {"21 bytes", tooShort, "Protocol Problem", "Request of 21 bytes: the bridge refuses requests under 23 bytes", {}},
  };
}

// ---- capture file --------------------------------------------------------------------

// Classic pcap of Ethernet/IPv4/TCP on 127.0.0.1, laid out as a loopback capture has it.
class Pcap {
 public:
  // Classic pcap global header: magic, version 2.4, time zone and accuracy 0, snapshot length
  // 65535, then link type. Put16 and Put32 write host byte order; readers learn the order from the
  // magic, so only the packet contents are built big-endian.
  Pcap() {
    Put32(0xa1b2c3d4);
    Put16(2);
    Put16(4);
    Put32(0);
    Put32(0);
    Put32(65535);
    Put32(1);  // Ethernet
  }
  // Handshake, the request and reply segments, then both closing segments.
  void Connection(std::uint16_t clientPort, std::uint16_t serverPort, const std::vector<Bytes>& request,
                  const std::vector<Bytes>& reply) {
    // Both sides start at fixed sequence numbers. Packet advances the sender's number, so the
    // acknowledgement numbers follow the data sent.
    Side client{clientPort, 1000}, server{serverPort, 50000};
    Packet(client, server, kSyn, {});
    Packet(server, client, kSyn | kAck, {});
    Packet(client, server, kAck, {});
    // Each request or reply part becomes one segment, in order, so a frame split over several
    // parts must be reassembled by tshark.
    for (const Bytes& s : request) Packet(client, server, kAck | kPsh, s);
    for (const Bytes& s : reply) Packet(server, client, kAck | kPsh, s);
    Packet(server, client, kAck | kFin, {});
    Packet(client, server, kAck | kFin, {});
  }
  const std::string& Data() const { return out_; }

 private:
  struct Side {
    std::uint16_t port;
    // The next sequence number this side sends.
    std::uint32_t seq;
  };
  // Bit values of the TCP flags byte.
  static constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10;

  void Put16(std::uint16_t v) { out_.append(reinterpret_cast<const char*>(&v), 2); }
  void Put32(std::uint32_t v) { out_.append(reinterpret_cast<const char*>(&v), 4); }

  static void Be16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  }
  static void Be32(Bytes& b, std::uint32_t v) {
    Be16(b, v >> 16);
    Be16(b, v & 0xFFFF);
  }
  // Internet checksum: a sum of big-endian 16-bit words with an odd last byte padded by zero,
  // carries folded back, then inverted. For example, 0x1FFFE folds to 0xFFFE + 1 = 0xFFFF, which
  // inverts to 0.
  static std::uint16_t Checksum(const Bytes& b, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i < b.size(); i += 2) sum += (b[i] << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
  }

  void Packet(Side& from, Side& to, std::uint8_t flags, const Bytes& payload) {
    const std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};
    Bytes tcpSeg;
    Be16(tcpSeg, from.port);
    Be16(tcpSeg, to.port);
    Be32(tcpSeg, from.seq);
    // The acknowledgement field is filled only when ACK is set, so the opening SYN carries 0.
    Be32(tcpSeg, (flags & kAck) ? to.seq : 0);
    // A data offset of 5 words means a 20-byte header without options.
    tcpSeg.push_back(5 << 4);
    tcpSeg.push_back(flags);
    Be16(tcpSeg, 65535);
    Be16(tcpSeg, 0);  // checksum, below
    // Urgent pointer.
    Be16(tcpSeg, 0);
    tcpSeg.insert(tcpSeg.end(), payload.begin(), payload.end());
    // The pseudo header is source, destination, a zero byte, protocol 6 and the TCP length,
    // followed by the segment itself.
    Bytes pseudo(loopback.begin(), loopback.end());
    pseudo.insert(pseudo.end(), loopback.begin(), loopback.end());
    pseudo.push_back(0);
    pseudo.push_back(6);
    Be16(pseudo, static_cast<std::uint32_t>(tcpSeg.size()));
    pseudo.insert(pseudo.end(), tcpSeg.begin(), tcpSeg.end());
    const std::uint16_t tcpSum = Checksum(pseudo);
    // Bytes 16 and 17 of the TCP header hold its checksum.
    tcpSeg[16] = static_cast<std::uint8_t>(tcpSum >> 8);
    tcpSeg[17] = static_cast<std::uint8_t>(tcpSum);

    // Version 4 with a five-word header, and type of service 0.
    Bytes ip{0x45, 0};
    Be16(ip, static_cast<std::uint32_t>(20 + tcpSeg.size()));
    // The identification counts up from 1 across the whole capture.
    Be16(ip, ++ipId_);
    Be16(ip, 0x4000);  // don't fragment
    ip.push_back(64);
    ip.push_back(6);
    // The checksum field is zero while the header sum is taken, then the sum goes into bytes 10
    // and 11.
    Be16(ip, 0);
    ip.insert(ip.end(), loopback.begin(), loopback.end());
    ip.insert(ip.end(), loopback.begin(), loopback.end());
    const std::uint16_t ipSum = Checksum(ip);
    ip[10] = static_cast<std::uint8_t>(ipSum >> 8);
    ip[11] = static_cast<std::uint8_t>(ipSum);

    Bytes frame(12, 0);  // loopback: both MAC addresses zero
    // EtherType IPv4.
    Be16(frame, 0x0800);
    frame.insert(frame.end(), ip.begin(), ip.end());
    frame.insert(frame.end(), tcpSeg.begin(), tcpSeg.end());

    // Each packet is one millisecond after the one before. The record header holds seconds from a
    // fixed base and microseconds, and the captured length equals the original length.
    ++millis_;
    Put32(1700000000 + millis_ / 1000);
    Put32((millis_ % 1000) * 1000);
    Put32(static_cast<std::uint32_t>(frame.size()));
    Put32(static_cast<std::uint32_t>(frame.size()));
    out_.append(frame.begin(), frame.end());
    // SYN and FIN each take one sequence number besides the payload.
    from.seq += static_cast<std::uint32_t>(payload.size()) + ((flags & (kSyn | kFin)) ? 1 : 0);
  }

  std::string out_;
  std::uint16_t ipId_ = 0;
  std::uint32_t millis_ = 0;
};

// The bytes cut at the given offsets.
std::vector<Bytes> Cut(const Bytes& b, const std::vector<std::size_t>& at) {
  // Offsets must be ascending and within the bytes; n offsets give n + 1 parts. For example,
  // cutting at 2 gives the first two bytes and the rest.
  std::vector<Bytes> parts;
  std::size_t from = 0;
  for (std::size_t to : at) {
    parts.emplace_back(b.begin() + from, b.begin() + to);
    from = to;
  }
  parts.emplace_back(b.begin() + from, b.end());
  return parts;
}

// Segments of at most one Ethernet MSS, as a capture off the station's network has them.
std::vector<Bytes> Segments(const Bytes& b) {
  // A 3000-byte reply gives parts of 1460, 1460 and 80 bytes. A reply of 1460 bytes or less stays
  // whole, and an empty one gives one empty part.
  std::vector<std::size_t> at;
  for (std::size_t i = 1460; i < b.size(); i += 1460) at.push_back(i);
  return Cut(b, at);
}

// ---- the bridge's debug log ----------------------------------------------------------

struct LoggedElement {
  std::string tag;
  // The length as the log prints it, in decimal.
  int length = 0;
  std::string name;
  std::string value;
};

struct LoggedList {
  // -1 until a header line sets them.
  int cls = -1;
  int cmd = -1;
  // count can differ from elements.size() when a logged element line did not match;
  // ExpectSameElements checks them against each other.
  std::size_t count = 0;  // as the head line says
  std::vector<LoggedElement> elements;
};

// The messages of the log, each without its time and level words but with the line end:
// the logger's own, or the message's when it ends in one (a message may span lines).
std::vector<std::string> LogMessages(const std::string& log) {
  // ERROR and INFO lines also start messages here, so they never end up inside an element's value,
  // while a value that spans lines stays in one message.
  static const std::regex kStart(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (ERROR|INFO|Debug) )");
  std::vector<std::string> out;
  std::vector<std::pair<std::size_t, std::size_t>> starts;  // message start, prefix start
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kStart); it != std::sregex_iterator(); ++it)
    starts.emplace_back(it->position() + it->length(), it->position() + it->length(1));
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1].second : log.size();
    out.push_back(log.substr(starts[i].first, end - starts[i].first));
  }
  return out;
}

// Every message list the bridge showed ("Show Result ..." to "Show Result ...").
std::vector<LoggedList> ShownLists(const std::string& log) {
  static const std::regex kHead(R"(Show Result \[([0-9A-F]{2})\]\[([0-9A-F]{2})\] \[(\d+)\] -+\n)");
  // An element message is tag, length, name, then the value after a tab-indented Value:, which may
  // span lines up to the message's own line end.
  static const std::regex kElement(R"(^(\S+) (\d+) - ([^\n]*)\n\t\tValue: ([\s\S]*)\n$)");
  std::vector<LoggedList> lists;
  LoggedList* open = nullptr;
  for (const std::string& msg : LogMessages(log)) {
    std::smatch m;
    if (std::regex_match(msg, m, kHead)) {
      // Class and command are read as hex, the count as decimal.
      lists.push_back({std::stoi(m[1], nullptr, 16), std::stoi(m[2], nullptr, 16), std::stoul(m[3]), {}});
      // open is taken again after each push_back, since growing the vector can move the earlier
      // lists.
      open = &lists.back();
    } else if (open && msg.rfind("Show Result [", 0) == 0) {
      open = nullptr;
    } else if (open && std::regex_match(msg, m, kElement)) {
      open->elements.push_back({m[1], std::stoi(m[2]), m[3], m[4]});
    }
  }
  return lists;
}

// ---- tshark --------------------------------------------------------------------------

// The dissected ECR packets of a capture: one JSON object of field arrays per packet.
struct Dissection {
  // tshark's exit status; -1 when it was not run to its end.
  int status = -1;
  std::string err;
  // The layers object of each packet line, in capture order.
  std::vector<json> packets;
  std::string text;  // -V output when asked for
};

// In ek output each field is keyed with dots turned into underscores, and its values come as an
// array.
const std::vector<std::string> kFields = {
    "tcp.srcport",          "tcp.dstport",         "rovovu_ecr.version",       "rovovu_ecr.size",
    "rovovu_ecr.class",     "rovovu_ecr.command",  "rovovu_ecr.tag",           "rovovu_ecr.name",
    "rovovu_ecr.length",    "rovovu_ecr.value",    "rovovu_ecr.raw",           "rovovu_ecr.block.tag",
    "rovovu_ecr.block.json_key", "rovovu_ecr.block.value", "rovovu_ecr.lrc",   "rovovu_ecr.lrc.computed",
    "rovovu_ecr.lrc.status", "rovovu_ecr.l2.key1", "rovovu_ecr.l2.key2",       "rovovu_ecr.l2.key3",
    "rovovu_ecr.l2.ciphertext", "_ws.expert.message"};

// tshark with the dissector, a home folder of its own (no personal preferences or plugins),
// the given options, and either -T ek over kFields or the -V tree.
Dissection RunTshark(const std::string& pcap, const std::vector<std::string>& options, bool verbose) {
  TempDir home;
  // env sets HOME and XDG_CONFIG_HOME to the fresh folder, so no user profile changes the output.
  // -n skips name resolution, -X loads the dissector, and -Y keeps only frames it claimed.
  std::vector<std::string> args = {"HOME=" + home.Path(), "XDG_CONFIG_HOME=" + home.File(".config"), kTshark,
                                   "-n", "-r", pcap, "-X", "lua_script:" + kDissector, "-Y", "rovovu_ecr"};
  args.insert(args.end(), options.begin(), options.end());
  if (verbose) {
    // -O limits the detail tree to the dissector's protocol.
    args.insert(args.end(), {"-O", "rovovu_ecr", "-V"});
  } else {
    // -T ek prints each packet as one JSON line limited to the fields listed with -e, next to
    // index lines.
    args.insert(args.end(), {"-T", "ek"});
    for (const std::string& f : kFields) args.insert(args.end(), {"-e", f});
  }
  const RunResult r = RunToEnd("/usr/bin/env", args, std::chrono::seconds(60));
  Dissection d{r.status, r.err, {}, verbose ? r.out : ""};
  if (verbose) return d;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // Index lines carry no layers object and are skipped.
    if (line.find("\"layers\"") == std::string::npos) continue;
    d.packets.push_back(json::parse(line)["layers"]);
  }
  return d;
}

// The field's values in a dissected packet ("rovovu_ecr.tag" is keyed rovovu_ecr_tag).
std::vector<std::string> Values(const json& packet, std::string field) {
  for (char& c : field)
    if (c == '.') c = '_';
  std::vector<std::string> out;
  // A field the packet lacks gives an empty vector rather than an error.
  if (packet.contains(field))
    for (const json& v : packet[field]) out.push_back(v.get<std::string>());
  return out;
}

std::string First(const json& packet, const std::string& field) {
  const std::vector<std::string> v = Values(packet, field);
  return v.empty() ? std::string("<none>") : v.front();
}

// The lines after the line at `start` that are indented deeper than it.
std::string Subtree(const std::string& text, std::size_t start) {
  // A line's indent is its count of leading spaces. Lines are collected while they are indented
  // deeper than the start line, and the walk stops at the first line that is not, or at the end of
  // the text.
  const auto indent = [&](std::size_t at) { return text.find_first_not_of(' ', at) - at; };
  const std::size_t own = indent(start);
  std::size_t pos = text.find('\n', start);
  std::string out;
  while (pos != std::string::npos && pos + 1 < text.size() && indent(pos + 1) > own) {
    const std::size_t end = text.find('\n', pos + 1);
    out += text.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos);
    pos = end;
  }
  return out;
}

// Base 0 reads 0x1A as hex and 26 as decimal, so either form tshark prints is accepted.
int Number(const std::string& text) { return static_cast<int>(std::stol(text, nullptr, 0)); }

// ---- fixture -------------------------------------------------------------------------

class DissectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Every later step needs the tshark binary.
    ASSERT_TRUE(std::filesystem::exists(kTshark)) << "tshark not found (scripts/install-deps.sh installs it)";
    db_ = new PgCluster(std::stoi(std::string(glDbPort)));
    ASSERT_EQ(db_->InitError(), "");
    const Err started = db_->Start();
    ASSERT_FALSE(started) << "database on port " << glDbPort << ": " << ErrText(started);
    const Err seeded = db_->Seed(ForecourtFixturePath());
    ASSERT_FALSE(seeded) << ErrText(seeded);
    bridge_ = new Bridge(*db_);
    // The bridge runs against the seeded database; everything below talks to it.
    ASSERT_TRUE(bridge_->Ready()) << bridge_->Log();

    files_ = new TempDir;
    const Bytes table = DevTable();
    std::string plain;
    // The table is also written as upper-case hex, sixteen bytes per line, as the plain key table
    // the level-2 test hands the dissector.
    for (std::size_t i = 0; i < table.size(); i += 16)
      plain += UpperHex(table.data() + i, 16) + "\n";
    files_->Write("dev.table", plain);

    // Exchanges run one after another to completion. Their client ports, requests and replies feed
    // the capture built below, so all of them must happen first.
    trade_ = Send(*bridge_, TradeRequest());
    setflow_ = Send(*bridge_, SetflowRequest());
    level2_ = Send(*bridge_, LevelTwoRequest(table));
    Bytes badLrc = TradeRequest();
    // XOR with a nonzero value always changes the LRC byte, so the check fails.
    badLrc.back() ^= 0x5A;
    badLrc_ = Send(*bridge_, badLrc);
    refused_ = new std::vector<RefusedCase>(RefusedCases());
    for (RefusedCase& c : *refused_) c.ex = Send(*bridge_, c.request);
    // A failed exchange stops set-up here.
    for (const Exchange* ex : {&trade_, &setflow_, &level2_, &badLrc_}) ASSERT_EQ(ex->error, "") << ex->log;
    for (const RefusedCase& c : *refused_) ASSERT_EQ(c.ex.error, "") << c.what << ": " << c.ex.log;

    // The station's port for three of them; the bad-LRC one keeps the bridge's own port and
    // is read through Decode As. Requests and the long reply come in several segments.
    Pcap pcap;
    pcap.Connection(trade_.clientPort, kStationPort, {trade_.request}, Segments(trade_.reply));
    // The SETFLOW request is cut after two bytes and the level-2 one after twenty, so the
    // dissector must reassemble frames whose header is split.
    pcap.Connection(setflow_.clientPort, kStationPort, Cut(setflow_.request, {2}), {setflow_.reply});
    pcap.Connection(level2_.clientPort, kStationPort, Cut(level2_.request, {20}), Segments(level2_.reply));
    // The bad-LRC frame goes to the bridge's real port and has no reply, so only Decode As brings
    // it to the dissector.
    pcap.Connection(badLrc_.clientPort, static_cast<std::uint16_t>(bridge_->Port()), {badLrc_.request}, {});
    for (const RefusedCase& c : *refused_)
      pcap.Connection(c.ex.clientPort, kStationPort, {c.request}, c.ex.reply.empty() ? std::vector<Bytes>{} : Segments(c.ex.reply));
    files_->Write("station.pcap", pcap.Data());
  }
  static void TearDownTestSuite() {
    // The bridge is deleted before the database it was built on. The pointers are reset so that a
    // later SetUp skips.
    delete bridge_;
    delete db_;
    delete files_;
    delete refused_;
    refused_ = nullptr;
    bridge_ = nullptr;
    db_ = nullptr;
    files_ = nullptr;
  }
  void SetUp() override {
    // A failed suite set-up leaves these pointers empty or the bridge not ready, and then every
    // test is skipped instead of failing on null pointers.
    if (!bridge_ || !bridge_->Ready() || !files_) GTEST_SKIP() << "suite set-up failed";
  }

  static std::string PcapPath() { return files_->File("station.pcap"); }
  // Decode As for the bridge's own port, which the bad-LRC frame uses.
  static std::string DecodeAs() { return fmt::format("tcp.port=={},rovovu_ecr", bridge_->Port()); }

  // One dissection per set of preferences, shared by the tests.
  static const Dissection& Dissect(const std::string& keyTable) {
    // std::map nodes never move, so references handed out stay valid as entries are added. The
    // empty key means no key_table preference.
    static std::map<std::string, Dissection> cache;
    auto it = cache.find(keyTable);
    if (it == cache.end()) {
      std::vector<std::string> options = {"-d", DecodeAs()};
      if (!keyTable.empty()) options.insert(options.end(), {"-o", "rovovu_ecr.key_table:" + keyTable});
      it = cache.emplace(keyTable, RunTshark(PcapPath(), options, false)).first;
    }
    return it->second;
  }

  // The packet that carries the frame from `fromPort` to `toPort`.
  static std::optional<json> Packet(const Dissection& d, int fromPort, int toPort) {
    // Only frames the dissector claimed are in a dissection, so the first packet with matching
    // ports is the frame itself.
    for (const json& p : d.packets)
      if (First(p, "tcp.srcport") == std::to_string(fromPort) && First(p, "tcp.dstport") == std::to_string(toPort))
        return p;
    return std::nullopt;
  }
  static std::optional<json> Request(const Dissection& d, const Exchange& ex, int serverPort = kStationPort) {
    return Packet(d, ex.clientPort, serverPort);
  }
  // Replies always come from the station port; the bad-LRC exchange has none.
  static std::optional<json> Reply(const Dissection& d, const Exchange& ex) {
    return Packet(d, kStationPort, ex.clientPort);
  }

  // Shared by every test, so the database, the bridge and the capture are set up once per suite.
  static PgCluster* db_;
  static Bridge* bridge_;
  static TempDir* files_;
  static Exchange trade_, setflow_, level2_, badLrc_;
  static std::vector<RefusedCase>* refused_;
};
PgCluster* DissectorTest::db_ = nullptr;
Bridge* DissectorTest::bridge_ = nullptr;
TempDir* DissectorTest::files_ = nullptr;
Exchange DissectorTest::trade_, DissectorTest::setflow_, DissectorTest::level2_, DissectorTest::badLrc_;
std::vector<RefusedCase>* DissectorTest::refused_ = nullptr;

// The dissected frame shows the logged list: header bytes, then tag, length, name and
// rendered value of every element in order.
void ExpectSameElements(const json& packet, const LoggedList& logged, const std::string& what) {
  // A mismatch here means the log parse lost lines, which would make the element comparison
  // meaningless.
  ASSERT_EQ(logged.elements.size(), logged.count) << what << ": log entries not all read";
  // The dissector may print class and command in hex, hence Number.
  EXPECT_EQ(Number(First(packet, "rovovu_ecr.class")), logged.cls) << what;
  EXPECT_EQ(Number(First(packet, "rovovu_ecr.command")), logged.cmd) << what;
  const std::vector<std::string> tags = Values(packet, "rovovu_ecr.tag");
  const std::vector<std::string> names = Values(packet, "rovovu_ecr.name");
  const std::vector<std::string> lengths = Values(packet, "rovovu_ecr.length");
  const std::vector<std::string> values = Values(packet, "rovovu_ecr.value");
  // The field arrays line up by index only if each element has exactly one of each field, which
  // these size checks make sure of.
  ASSERT_EQ(tags.size(), logged.elements.size()) << what;
  ASSERT_EQ(names.size(), tags.size()) << what;
  ASSERT_EQ(lengths.size(), tags.size()) << what;
  ASSERT_EQ(values.size(), tags.size()) << what;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const LoggedElement& e = logged.elements[i];
    EXPECT_EQ(tags[i], e.tag) << what << " element " << i;
    EXPECT_EQ(std::stoi(lengths[i]), e.length) << what << " " << e.tag;
    EXPECT_EQ(names[i], e.name) << what << " " << e.tag;
    EXPECT_EQ(values[i], e.value) << what << " " << e.tag;
  }
}

// Every block element of the frame opens into its nested elements: the bridge's own parse of
// the block's raw bytes says which belong to it, the logged JSON gives each one's rendering.
void ExpectBlocksAsLogged(const json& packet, const LoggedList& list, std::size_t expectedBlocks,
                          const std::string& what) {
  // Raw bytes, nested tags, keys and values each come as one array over the whole frame. Indices
  // move through them in element order.
  const std::vector<std::string> raws = Values(packet, "rovovu_ecr.raw");
  const std::vector<std::string> blockTags = Values(packet, "rovovu_ecr.block.tag");
  const std::vector<std::string> blockKeys = Values(packet, "rovovu_ecr.block.json_key");
  const std::vector<std::string> blockValues = Values(packet, "rovovu_ecr.block.value");
  ASSERT_EQ(blockKeys.size(), blockTags.size()) << what;
  ASSERT_EQ(blockValues.size(), blockTags.size()) << what;
  std::size_t nested = 0, blocks = 0, raw = 0;
  for (const LoggedElement& e : list.elements) {
    // Masked and empty elements carry no raw field, so the raw index moves only past elements that
    // have one.
    const bool hasRaw = !IsMaskedTag(e.tag) && e.length > 0;
    if (getTagDef(e.tag).DataType != "BLOCK") {
      if (hasRaw) ++raw;
      continue;
    }
    ++blocks;
    DataElement block;
    // The block is rebuilt from the bytes the dissector showed, and the bridge's own one-level
    // parse lists its members.
    block.Raw = HexBytes(raws.at(raw++));
    DataElementList inner;
    block.GetOneLevelBlock(inner);
    // The logged value of a block is its JSON object, so each member's rendering is read by its
    // JSON key.
    const json members = json::parse(e.value);
    for (const DataElement& n : inner.Elements) {
      ASSERT_LT(nested, blockTags.size()) << what << ": " << e.value;
      const std::string key(getTagDef(n.Tag).JSONKey);
      EXPECT_EQ(blockTags[nested], n.Tag) << what;
      EXPECT_EQ(blockKeys[nested], key) << what;
      EXPECT_EQ(blockValues[nested], members.at(key).get<std::string>()) << what << ": " << n.Tag << " in " << e.value;
      ++nested;
    }
  }
  // Every nested field must belong to a block element of the list.
  EXPECT_EQ(nested, blockTags.size()) << what;
  EXPECT_EQ(blocks, expectedBlocks) << what;
}

TEST_F(DissectorTest, PlainFramesAndTheirBlocksShowTheElementsAsTheBridgeLoggedThem) {
  const Dissection& d = Dissect("");
  ASSERT_EQ(d.status, 0) << d.err;
  struct Case {
    const char* what;
    const Exchange& ex;
    std::size_t blocksInRequest, blocksInReply;
  };
  // The trade reply carries the 30 newest sales as CC1B blocks; the SETFLOW request one
  // block of its own.
  for (const Case& c : {Case{"trade", trade_, 0, 30}, Case{"SETFLOW", setflow_, 1, 0}}) {
    const std::vector<LoggedList> logged = ShownLists(c.ex.log);
    ASSERT_EQ(logged.size(), 2u) << c.what << ": request and reply lists expected in\n" << c.ex.log;
    const std::optional<json> request = Request(d, c.ex);
    const std::optional<json> reply = Reply(d, c.ex);
    ASSERT_TRUE(request && reply) << c.what << ": " << d.packets.size() << " packets dissected";
    ExpectSameElements(*request, logged[0], std::string(c.what) + " request");
    ExpectSameElements(*reply, logged[1], std::string(c.what) + " reply");
    ExpectBlocksAsLogged(*request, logged[0], c.blocksInRequest, std::string(c.what) + " request");
    ExpectBlocksAsLogged(*reply, logged[1], c.blocksInReply, std::string(c.what) + " reply");
    EXPECT_EQ(First(*request, "rovovu_ecr.version"), "1");
    // Replies carry version 0 and plain requests version 1.
    EXPECT_EQ(First(*reply, "rovovu_ecr.version"), "0");
    // The size field is four less than the whole reply frame, so it matches only when every
    // segment was reassembled.
    EXPECT_EQ(std::stoul(First(*reply, "rovovu_ecr.size")), c.ex.reply.size() - 4) << "reassembled whole";
    for (const json* p : {&*request, &*reply}) {
      // A good LRC gives status 1 and exactly one expert note.
      EXPECT_EQ(First(*p, "rovovu_ecr.lrc.status"), "1") << c.what;
      EXPECT_EQ(Values(*p, "_ws.expert.message"), std::vector<std::string>{"LRC good"}) << c.what;
    }
  }
  // The renderings the SETFLOW request exercises, as logged.
  const std::vector<std::string> values = Values(*Request(d, setflow_), "rovovu_ecr.value");
  for (const char* shown : {"XXXX", "20:01:51", "03/15", "[YYMM] !!!!! 2412", "2024-01-31 23:59:59", "12.3450",
                            "1234", "00000000  68 69 00 7f                                       |hi..|\n"})
    EXPECT_NE(std::find(values.begin(), values.end(), shown), values.end()) << shown;
  // Every SETFLOW element but the masked DB99 has bytes and so a raw field.
  EXPECT_EQ(Values(*Request(d, setflow_), "rovovu_ecr.raw").size(), values.size() - 1) << "no raw bytes of DB99";
  const std::vector<std::string> blockValues = Values(*Request(d, setflow_), "rovovu_ecr.block.value");
  // DB99 inside the D861 block is masked in the dissector's block values too.
  EXPECT_NE(std::find(blockValues.begin(), blockValues.end(), "XXXX"), blockValues.end()) << "masked in a block too";
}

TEST_F(DissectorTest, LevelTwoRequestsDecipherUnderAKeyFileOrAPlainTableOnly) {
  const std::vector<LoggedList> logged = ShownLists(level2_.log);
  ASSERT_EQ(logged.size(), 2u) << level2_.log;
  ASSERT_FALSE(logged[0].elements.empty());
  // The padding left by the encipherment decodes as the last logged element, so the dissector must
  // show it as well.
  EXPECT_EQ(logged[0].elements.back().tag, "0000") << "padding element expected in the log";
  // The key file and the hex-lines table must decipher to the same elements the bridge logged.
  for (const std::string& keys : {std::string(ROVOVU_TEST_KEY_FILE), files_->File("dev.table")}) {
    const Dissection& d = Dissect(keys);
    ASSERT_EQ(d.status, 0) << d.err;
    const std::optional<json> request = Request(d, level2_);
    const std::optional<json> reply = Reply(d, level2_);
    ASSERT_TRUE(request && reply) << keys;
    EXPECT_EQ(First(*request, "rovovu_ecr.version"), "2");
    ExpectSameElements(*request, logged[0], "level-2 request under " + keys);
    ExpectSameElements(*reply, logged[1], "level-2 reply under " + keys);
  }

  // Without a key table: the key indices and the ciphertext as sent.
  const Dissection& d = Dissect("");
  ASSERT_EQ(d.status, 0) << d.err;
  const std::optional<json> request = Request(d, level2_);
  ASSERT_TRUE(request);
  EXPECT_EQ(First(*request, "rovovu_ecr.l2.key1"), "7");
  EXPECT_EQ(First(*request, "rovovu_ecr.l2.key2"), "7");
  EXPECT_EQ(First(*request, "rovovu_ecr.l2.key3"), "9");
  const Bytes& frame = level2_.request;
  // The ciphertext is everything after the first nine frame bytes, up to the LRC byte at the end.
  EXPECT_EQ(HexBytes(First(*request, "rovovu_ecr.l2.ciphertext")), Bytes(frame.begin() + 9, frame.end() - 1));
  EXPECT_TRUE(Values(*request, "rovovu_ecr.tag").empty());
  const std::vector<std::string> notes = Values(*request, "_ws.expert.message");
  EXPECT_NE(std::find(notes.begin(), notes.end(), "Key indices 7, 7, 9; set the key_table preference to decipher"),
            notes.end());

  // A key table that cannot be read is named in a note; nothing is deciphered.
  const Dissection missing = RunTshark(PcapPath(), {"-o", "rovovu_ecr.key_table:/nonexistent/site.table"}, false);
  ASSERT_EQ(missing.status, 0) << missing.err;
  const std::optional<json> again = Request(missing, level2_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(Values(*again, "rovovu_ecr.tag").empty());
  EXPECT_NE(First(*again, "_ws.expert.message").find("Key table file: cannot read /nonexistent/site.table"),
            std::string::npos)
      << First(*again, "_ws.expert.message");
}

TEST_F(DissectorTest, BadLrcIsFlaggedWithTheValuesTheBridgeCompared) {
  std::smatch m;
  // The bridge logs the received and computed LRC in hex; the dissector must show the same pair.
  ASSERT_TRUE(std::regex_search(badLrc_.log, m, std::regex(R"(ECR LRC CHECK FAIL ([0-9A-F]+) != ([0-9A-F]+))")))
      << badLrc_.log;
  EXPECT_TRUE(badLrc_.reply.empty()) << "the bridge does not answer";
  const int received = std::stoi(m[1], nullptr, 16), computed = std::stoi(m[2], nullptr, 16);

  // Reached through Decode As: the bridge listened on a port of its own.
  const Dissection& d = Dissect("");
  ASSERT_EQ(d.status, 0) << d.err;
  const std::optional<json> request = Request(d, badLrc_, bridge_->Port());
  ASSERT_TRUE(request) << "bad-LRC frame not dissected";
  EXPECT_EQ(Number(First(*request, "rovovu_ecr.lrc")), received);
  EXPECT_EQ(Number(First(*request, "rovovu_ecr.lrc.computed")), computed);
  EXPECT_EQ(First(*request, "rovovu_ecr.lrc.status"), "0");
  EXPECT_EQ(Values(*request, "_ws.expert.message"),
            std::vector<std::string>{fmt::format("LRC bad: received 0x{:02X}, computed 0x{:02X}", received, computed)});
  // The elements are still decoded despite the bad LRC, in request order.
  EXPECT_EQ(Values(*request, "rovovu_ecr.tag"), (std::vector<std::string>{"DBA7", "DB29", "D700", "CC00"}));

  // Without Decode As that port is not the dissector's.
  const Dissection plain = RunTshark(PcapPath(), {}, false);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_FALSE(Request(plain, badLrc_, bridge_->Port()));
  // The station port is the dissector's own, so the trade frame is found even here.
  EXPECT_TRUE(Request(plain, trade_));
}

TEST_F(DissectorTest, RefusedRequestsCarryTheReasonTheBridgeRefusedThemFor) {
  const Dissection& d = Dissect("");
  ASSERT_EQ(d.status, 0) << d.err;
  ASSERT_TRUE(refused_);
  for (const RefusedCase& c : *refused_) {
    // The bridge's log holds the reason for each refusal, and the dissector's note must give that
    // reason too.
    EXPECT_NE(c.ex.log.find(c.logged), std::string::npos) << c.what << ":\n" << c.ex.log;
    EXPECT_TRUE(c.ex.reply.empty()) << c.what << ": the bridge does not answer";
    const std::optional<json> request = Request(d, c.ex);
    ASSERT_TRUE(request) << c.what;
    const std::vector<std::string> notes = Values(*request, "_ws.expert.message");
    EXPECT_NE(std::find(notes.begin(), notes.end(), c.note), notes.end()) << c.what << ": " << First(*request, "_ws.expert.message");
  }
}

TEST_F(DissectorTest, TreeNestsSaleBlocksUnderTheirElementAndShowsTheDecipheredRun) {
  // The verbose tree with the key file, so the level-2 request shows its deciphered run.
  const Dissection d = RunTshark(PcapPath(), {"-o", "rovovu_ecr.key_table:" + std::string(ROVOVU_TEST_KEY_FILE)}, true);
  ASSERT_EQ(d.status, 0) << d.err;
  const std::vector<LoggedList> trade = ShownLists(trade_.log);
  ASSERT_EQ(trade.size(), 2u);
  const json newest = json::parse(trade[1].elements.at(0).value);
  // The block's line carries the logged JSON; its elements sit one level deeper.
  const std::string blockLine = "    CC1B 59 - Trade BLOCK: " + trade[1].elements.at(0).value + "\n";
  const std::string flowLine =
      "        CC10 " + fmt::format("{:02d}", newest.at("flowNo").get<std::string>().size()) + " - Flow: " +
      newest.at("flowNo").get<std::string>() + "\n";
  const std::size_t block = d.text.find(blockLine);
  ASSERT_NE(block, std::string::npos) << blockLine << "\nin\n" << d.text.substr(0, 3000);
  // Searching only the block's subtree makes sure the flow line sits under that block and not
  // elsewhere in the tree.
  EXPECT_NE(Subtree(d.text, block).find(flowLine), std::string::npos) << flowLine << "\nin\n" << Subtree(d.text, block);
  EXPECT_NE(d.text.find("Deciphered TLV run ("), std::string::npos);
  EXPECT_NE(d.text.find("Reassembled TCP Segments"), std::string::npos);
  EXPECT_NE(d.text.find("Request v2: VEM trade"), std::string::npos);
  EXPECT_NE(d.text.find("Reply: 000 OK, 30 sale blocks"), std::string::npos);
}

// The generated tag table holds the dictionary row by row.
TEST(DissectorTagTable, MatchesTheTagDictionary) {
  const std::string table = ReadFile(kTagTable);
  ASSERT_FALSE(table.empty()) << kTagTable;
  std::istringstream in(table);
  std::vector<std::string> rows;
  // Only lines that start a row count; the rest of the Lua file is ignored.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("  { tag = ", 0) == 0) rows.push_back(line);
  ASSERT_EQ(rows.size(), glEmvTagNames.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TagDef& def = glEmvTagNames[i];
    // {{ and }} print literal braces. Each row must carry the dictionary fields in table order,
    // plus whether the tag is masked.
    EXPECT_EQ(rows[i], fmt::format("  {{ tag = \"{}\", name = \"{}\", json = \"{}\", len = \"{}\", type = \"{}\", "
                                   "masked = {} }},",
                                   def.Tag, def.Name, def.JSONKey, def.Len, def.DataType,
                                   IsMaskedTag(def.Tag) ? "true" : "false"));
  }
}

}  // namespace
