-- Wireshark dissector for the RovOvuConn ECR protocol: framed TLV requests and replies on TCP.
--
-- Needs rovovu_ecr_tags.lua beside it: the build writes that tag table from the bridge's own
-- tag dictionary into <build>/wireshark/ together with a copy of this file.
--
--   tshark -X lua_script:build/wireshark/rovovu_ecr.lua -r capture.pcapng -O rovovu_ecr -V
--
-- Preferences (Edit > Preferences > Protocols > ROVOVU_ECR, or tshark -o rovovu_ecr.NAME:VALUE):
--   tcp_port   the bridge's port (9000); any other port through Decode As
--   key_table  a plain key table (256 lines of 32 hex digits) or a key file (kek and table
--              lines) to decipher level-2 requests; without it they show the key indices and
--              the ciphertext only
--
-- Values are shown as the bridge's debug log shows them: BCD amounts as decimals, texts as
-- text, hex types as upper-case hex, blocks as JSON, masked tags as XXXX. Text bytes that are
-- not UTF-8 show as U+FFFD (the log writes them as they are).

local band, bor, bxor, bnot = bit32.band, bit32.bor, bit32.bxor, bit32.bnot
local rshift, lrotate = bit32.rshift, bit32.lrotate

---------------------------------------------------------------------------------------------
-- Tag table
---------------------------------------------------------------------------------------------

local function script_dir()
  local source = debug.getinfo(1, "S").source
  return source:match("^@(.*[/\\])") or ""
end

local TAGS_FILE = script_dir() .. "rovovu_ecr_tags.lua"
local loaded, rows = pcall(dofile, TAGS_FILE)
if not loaded or type(rows) ~= "table" then
  error("rovovu_ecr: cannot load the tag table " .. TAGS_FILE .. " (" .. tostring(rows) .. "). " ..
    "It is written by the build: cmake --build build --target wireshark-dissector, " ..
    "then use build/wireshark/rovovu_ecr.lua")
end

local TAGS = {}
for _, row in ipairs(rows) do TAGS[row.tag] = row end

---------------------------------------------------------------------------------------------
-- Byte helpers
---------------------------------------------------------------------------------------------

local function upper_hex(s)
  return (s:gsub(".", function(c) return string.format("%02X", c:byte()) end))
end

local function from_hex(h)
  return (h:gsub("%x%x", function(x) return string.char(tonumber(x, 16)) end))
end

local function xor_bytes(a, b)
  local out = {}
  for i = 1, math.min(#a, #b) do out[i] = string.char(bxor(a:byte(i), b:byte(i))) end
  return table.concat(out)
end

-- 16 bytes a line: offset, hex columns, the printable text between bars.
local function hex_dump(s)
  local lines = {}
  for line = 0, #s - 1, 16 do
    local parts, text = { string.format("%08x  ", line) }, {}
    for i = 0, 15 do
      local c = s:byte(line + i + 1)
      if c then
        parts[#parts + 1] = string.format("%02x ", c)
        text[#text + 1] = (c >= 32 and c <= 126) and string.char(c) or "."
      else
        parts[#parts + 1] = "   "
      end
      if i == 7 or i == 15 then parts[#parts + 1] = " " end
    end
    lines[#lines + 1] = table.concat(parts) .. "|" .. table.concat(text) .. "|\n"
  end
  return table.concat(lines)
end

-- Plain byte order, whatever the locale says.
local function bytes_less(a, b)
  for i = 1, math.min(#a, #b) do
    local x, y = a:byte(i), b:byte(i)
    if x ~= y then return x < y end
  end
  return #a < #b
end

---------------------------------------------------------------------------------------------
-- JSON text of a block, as the bridge writes it: compact, keys in byte order, control
-- characters escaped, invalid UTF-8 replaced by U+FFFD.
---------------------------------------------------------------------------------------------

local JSON_ESCAPES = { [8] = "\\b", [9] = "\\t", [10] = "\\n", [12] = "\\f", [13] = "\\r",
  [34] = "\\\"", [92] = "\\\\" }
local REPLACEMENT = "\239\191\189"

-- Allowed range of the second byte and count of continuation bytes, by lead byte.
local function utf8_lead(c)
  if c >= 0xC2 and c <= 0xDF then return 0x80, 0xBF, 1 end
  if c == 0xE0 then return 0xA0, 0xBF, 2 end
  if c == 0xED then return 0x80, 0x9F, 2 end
  if c >= 0xE1 and c <= 0xEF then return 0x80, 0xBF, 2 end
  if c == 0xF0 then return 0x90, 0xBF, 3 end
  if c == 0xF4 then return 0x80, 0x8F, 3 end
  if c >= 0xF1 and c <= 0xF3 then return 0x80, 0xBF, 3 end
  return nil
end

-- The text with every byte that is not part of a well-formed UTF-8 sequence replaced by
-- U+FFFD: a sequence cut short counts as one, the byte that broke it starts afresh.
local function valid_utf8(s)
  if not s:find("[\128-\255]") then return s end
  local out, i, n = {}, 1, #s
  while i <= n do
    local c = s:byte(i)
    if c < 0x80 then
      out[#out + 1] = string.char(c)
      i = i + 1
    else
      local lo, hi, more = utf8_lead(c)
      if not lo then
        out[#out + 1] = REPLACEMENT
        i = i + 1
      else
        local j, ok = i + 1, true
        for k = 1, more do
          local d = s:byte(j)
          local low, high = 0x80, 0xBF
          if k == 1 then low, high = lo, hi end
          if not d or d < low or d > high then
            ok = false
            break
          end
          j = j + 1
        end
        out[#out + 1] = ok and s:sub(i, j - 1) or REPLACEMENT
        i = j
      end
    end
  end
  return table.concat(out)
end

local function json_string(s)
  return "\"" .. valid_utf8(s):gsub("[%z\1-\31\"\\]", function(c)
    local b = c:byte()
    return JSON_ESCAPES[b] or string.format("\\u%04x", b)
  end) .. "\""
end

local function json_object(members)
  local keys = {}
  for k in pairs(members) do keys[#keys + 1] = k end
  table.sort(keys, bytes_less)
  local parts = {}
  for i, k in ipairs(keys) do parts[i] = json_string(k) .. ":" .. json_string(members[k]) end
  return "{" .. table.concat(parts, ",") .. "}"
end

---------------------------------------------------------------------------------------------
-- TLV runs and value rendering
---------------------------------------------------------------------------------------------

-- Elements of a TLV run as the bridge parses it: {tag, offset, length, value} each, and what
-- stops the parse early (a value cut short, stray bytes at the end).
local function parse_tlv(s)
  local elements, pos = {}, 1
  while pos + 2 <= #s do
    local len = s:byte(pos + 2)
    if pos + 2 + len > #s then
      return elements, { cut = true, offset = pos - 1, declared = len, present = #s - pos - 2 }
    end
    elements[#elements + 1] = { tag = upper_hex(s:sub(pos, pos + 1)), offset = pos - 1, length = len,
      value = s:sub(pos + 3, pos + 2 + len) }
    pos = pos + 3 + len
  end
  if pos <= #s then return elements, { cut = false, offset = pos - 1, present = #s - pos + 1 } end
  return elements, nil
end

-- Nested blocks deeper than this render as plain hex, as in the bridge.
local MAX_BLOCK_DEPTH = 6

local function is_block_type(t) return t == "BLOCK" or t == "block" end

-- Sign from a leading D nibble, whole part, then the decimals unless they are all zero.
local function render_amount(v, decimal_bytes)
  local whole = #v - decimal_bytes
  local digits = whole == 0 and "00" or upper_hex(v:sub(1, whole))
  local sign = ""
  if digits:sub(1, 1) == "D" then sign, digits = "-", digits:sub(2) end
  local decimals = v:sub(whole + 1)
  if decimals:find("[^%z]") then digits = digits .. "." .. upper_hex(decimals) end
  digits = digits:gsub("^0+", "")
  if digits == "" then
    digits = "0.00"
  elseif digits:sub(1, 1) == "." then
    digits = "0" .. digits
  end
  return sign .. digits
end

local render_value

local function render_block(v, depth)
  if depth >= MAX_BLOCK_DEPTH then return upper_hex(v) end
  local members = {}
  for _, e in ipairs((parse_tlv(v))) do
    local def = TAGS[e.tag]
    members[def and def.json or ""] = (def and def.masked) and "XXXX" or render_value(e.tag, e.value, depth + 1)
  end
  return json_object(members)
end

-- The rendering of one value by its tag's data type; values shorter than their layout show
-- as hex (dates as the text they hold).
render_value = function(tag, v, depth)
  local def = TAGS[tag]
  if not def then return hex_dump(v) end
  local t = def.type
  if t == "BCD" or t == "bcd" or t == "HEX" or t == "hex" then return upper_hex(v) end
  if t == "str" or t == "ASCII" or t == "ascii" or t == "UNICODE" or t == "unicode" then return v end
  if t == "byte" then return "\n" .. hex_dump(v) end
  if t == "MMDD" then
    return #v < 2 and upper_hex(v) or string.format("%02X/%02X", v:byte(1), v:byte(2))
  end
  if t == "HHMMSS" then
    return #v < 3 and upper_hex(v) or string.format("%02X:%02X:%02X", v:byte(1), v:byte(2), v:byte(3))
  end
  if t == "YYYYMMDDhhmmss" then
    if #v < 14 then return v end
    return string.format("%s-%s-%s %s:%s:%s", v:sub(1, 4), v:sub(5, 6), v:sub(7, 8), v:sub(9, 10),
      v:sub(11, 12), v:sub(13, 14))
  end
  if t == "NBCD" or t == "nbcd" then return #v == 0 and "" or render_amount(v, 1) end
  if t == "NBCD4" or t == "nbcd4" then return #v < 2 and upper_hex(v) or render_amount(v, 2) end
  if is_block_type(t) then return render_block(v, depth) end
  return string.format("[%s] !!!!! %s", t, upper_hex(v))
end

local function tag_name(tag)
  local def = TAGS[tag]
  return def and def.name or ("Unknown Tag/" .. tag .. "/")
end

---------------------------------------------------------------------------------------------
-- MD5 (RFC 1321) and DES decryption (FIPS 46-3), for level-2 payloads: Wireshark's Lua has
-- neither. Strings of bytes in, strings of bytes out.
---------------------------------------------------------------------------------------------

local md5
do
  local K, S = {}, {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
  }
  for i = 1, 64 do K[i] = math.floor(math.abs(math.sin(i)) * 4294967296) end

  local function le32(s, i)
    local a, b, c, d = s:byte(i, i + 3)
    return a + b * 256 + c * 65536 + d * 16777216
  end
  local function le32_bytes(n)
    return string.char(band(n, 255), band(rshift(n, 8), 255), band(rshift(n, 16), 255), rshift(n, 24))
  end

  md5 = function(msg)
    local bits = #msg * 8
    local padded = msg .. "\128" .. string.rep("\0", (55 - #msg) % 64) ..
      le32_bytes(bits % 4294967296) .. le32_bytes(math.floor(bits / 4294967296))
    local h0, h1, h2, h3 = 0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476
    local X = {}
    for chunk = 1, #padded, 64 do
      for j = 0, 15 do X[j] = le32(padded, chunk + j * 4) end
      local a, b, c, d = h0, h1, h2, h3
      for i = 0, 63 do
        local f, g
        if i < 16 then
          f, g = bor(band(b, c), band(bnot(b), d)), i
        elseif i < 32 then
          f, g = bor(band(d, b), band(bnot(d), c)), (5 * i + 1) % 16
        elseif i < 48 then
          f, g = bxor(b, c, d), (3 * i + 5) % 16
        else
          f, g = bxor(c, bor(b, bnot(d))), (7 * i) % 16
        end
        local sum = (a + f + K[i + 1] + X[g]) % 4294967296
        a, d, c = d, c, b
        b = (b + lrotate(sum, S[i + 1])) % 4294967296
      end
      h0, h1 = (h0 + a) % 4294967296, (h1 + b) % 4294967296
      h2, h3 = (h2 + c) % 4294967296, (h3 + d) % 4294967296
    end
    return le32_bytes(h0) .. le32_bytes(h1) .. le32_bytes(h2) .. le32_bytes(h3)
  end
end

local des_round_keys, des_block
do
  local IP = {
    58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
    62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
    57, 49, 41, 33, 25, 17, 9, 1, 59, 51, 43, 35, 27, 19, 11, 3,
    61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7,
  }
  local FP = {}
  for i, p in ipairs(IP) do FP[p] = i end
  local E = {
    32, 1, 2, 3, 4, 5, 4, 5, 6, 7, 8, 9, 8, 9, 10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
    16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1,
  }
  local P = {
    16, 7, 20, 21, 29, 12, 28, 17, 1, 15, 23, 26, 5, 18, 31, 10,
    2, 8, 24, 14, 32, 27, 3, 9, 19, 13, 30, 6, 22, 11, 4, 25,
  }
  local PC1 = {
    57, 49, 41, 33, 25, 17, 9, 1, 58, 50, 42, 34, 26, 18,
    10, 2, 59, 51, 43, 35, 27, 19, 11, 3, 60, 52, 44, 36,
    63, 55, 47, 39, 31, 23, 15, 7, 62, 54, 46, 38, 30, 22,
    14, 6, 61, 53, 45, 37, 29, 21, 13, 5, 28, 20, 12, 4,
  }
  local PC2 = {
    14, 17, 11, 24, 1, 5, 3, 28, 15, 6, 21, 10, 23, 19, 12, 4, 26, 8, 16, 7, 27, 20, 13, 2,
    41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32,
  }
  local SHIFTS = { 1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1 }
  local SBOX = {
    { 14, 4, 13, 1, 2, 15, 11, 8, 3, 10, 6, 12, 5, 9, 0, 7,
      0, 15, 7, 4, 14, 2, 13, 1, 10, 6, 12, 11, 9, 5, 3, 8,
      4, 1, 14, 8, 13, 6, 2, 11, 15, 12, 9, 7, 3, 10, 5, 0,
      15, 12, 8, 2, 4, 9, 1, 7, 5, 11, 3, 14, 10, 0, 6, 13 },
    { 15, 1, 8, 14, 6, 11, 3, 4, 9, 7, 2, 13, 12, 0, 5, 10,
      3, 13, 4, 7, 15, 2, 8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
      0, 14, 7, 11, 10, 4, 13, 1, 5, 8, 12, 6, 9, 3, 2, 15,
      13, 8, 10, 1, 3, 15, 4, 2, 11, 6, 7, 12, 0, 5, 14, 9 },
    { 10, 0, 9, 14, 6, 3, 15, 5, 1, 13, 12, 7, 11, 4, 2, 8,
      13, 7, 0, 9, 3, 4, 6, 10, 2, 8, 5, 14, 12, 11, 15, 1,
      13, 6, 4, 9, 8, 15, 3, 0, 11, 1, 2, 12, 5, 10, 14, 7,
      1, 10, 13, 0, 6, 9, 8, 7, 4, 15, 14, 3, 11, 5, 2, 12 },
    { 7, 13, 14, 3, 0, 6, 9, 10, 1, 2, 8, 5, 11, 12, 4, 15,
      13, 8, 11, 5, 6, 15, 0, 3, 4, 7, 2, 12, 1, 10, 14, 9,
      10, 6, 9, 0, 12, 11, 7, 13, 15, 1, 3, 14, 5, 2, 8, 4,
      3, 15, 0, 6, 10, 1, 13, 8, 9, 4, 5, 11, 12, 7, 2, 14 },
    { 2, 12, 4, 1, 7, 10, 11, 6, 8, 5, 3, 15, 13, 0, 14, 9,
      14, 11, 2, 12, 4, 7, 13, 1, 5, 0, 15, 10, 3, 9, 8, 6,
      4, 2, 1, 11, 10, 13, 7, 8, 15, 9, 12, 5, 6, 3, 0, 14,
      11, 8, 12, 7, 1, 14, 2, 13, 6, 15, 0, 9, 10, 4, 5, 3 },
    { 12, 1, 10, 15, 9, 2, 6, 8, 0, 13, 3, 4, 14, 7, 5, 11,
      10, 15, 4, 2, 7, 12, 9, 5, 6, 1, 13, 14, 0, 11, 3, 8,
      9, 14, 15, 5, 2, 8, 12, 3, 7, 0, 4, 10, 1, 13, 11, 6,
      4, 3, 2, 12, 9, 5, 15, 10, 11, 14, 1, 7, 6, 0, 8, 13 },
    { 4, 11, 2, 14, 15, 0, 8, 13, 3, 12, 9, 7, 5, 10, 6, 1,
      13, 0, 11, 7, 4, 9, 1, 10, 14, 3, 5, 12, 2, 15, 8, 6,
      1, 4, 11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5, 9, 2,
      6, 11, 13, 8, 1, 4, 10, 7, 9, 5, 0, 15, 14, 2, 3, 12 },
    { 13, 2, 8, 4, 6, 15, 11, 1, 10, 9, 3, 14, 5, 0, 12, 7,
      1, 15, 13, 8, 10, 3, 7, 4, 12, 5, 6, 11, 0, 14, 9, 2,
      7, 11, 4, 1, 9, 12, 14, 2, 0, 6, 10, 13, 15, 3, 5, 8,
      2, 1, 14, 7, 4, 10, 8, 13, 15, 12, 9, 0, 3, 5, 6, 11 },
  }

  -- Bits of a byte string, most significant first, as a 1-based array of 0 and 1.
  local function bits_of(s)
    local bits = {}
    for i = 1, #s do
      local byte = s:byte(i)
      for j = 7, 0, -1 do bits[#bits + 1] = band(rshift(byte, j), 1) end
    end
    return bits
  end

  local function bytes_of(bits)
    local out = {}
    for i = 1, #bits, 8 do
      local v = 0
      for j = 0, 7 do v = v * 2 + bits[i + j] end
      out[#out + 1] = string.char(v)
    end
    return table.concat(out)
  end

  local function permute(bits, order)
    local out = {}
    for i, p in ipairs(order) do out[i] = bits[p] end
    return out
  end

  -- The 16 round keys of an 8-byte key, 48 bits each; parity bits play no part.
  des_round_keys = function(key)
    local cd = permute(bits_of(key), PC1)
    local c, d = {}, {}
    for i = 1, 28 do c[i], d[i] = cd[i], cd[i + 28] end
    local keys = {}
    for round = 1, 16 do
      for _ = 1, SHIFTS[round] do
        table.insert(c, table.remove(c, 1))
        table.insert(d, table.remove(d, 1))
      end
      local joined = {}
      for i = 1, 28 do joined[i], joined[i + 28] = c[i], d[i] end
      keys[round] = permute(joined, PC2)
    end
    return keys
  end

  -- One 8-byte block through the 16 rounds, the round keys backwards to decrypt.
  des_block = function(block, keys, decrypt)
    local bits = permute(bits_of(block), IP)
    local l, r = {}, {}
    for i = 1, 32 do l[i], r[i] = bits[i], bits[i + 32] end
    for round = 1, 16 do
      local k = keys[decrypt and (17 - round) or round]
      local s = {}
      for box = 0, 7 do
        local x = {}
        for j = 1, 6 do x[j] = bxor(r[E[box * 6 + j]], k[box * 6 + j]) end
        local v = SBOX[box + 1][(x[1] * 2 + x[6]) * 16 + x[2] * 8 + x[3] * 4 + x[4] * 2 + x[5] + 1]
        for j = 3, 0, -1 do s[#s + 1] = band(rshift(v, j), 1) end
      end
      local f = permute(s, P)
      local new_r = {}
      for i = 1, 32 do new_r[i] = bxor(l[i], f[i]) end
      l, r = r, new_r
    end
    local joined = {}
    for i = 1, 32 do joined[i], joined[i + 32] = r[i], l[i] end
    return bytes_of(permute(joined, FP))
  end
end

local function zero_padded(s)
  return s .. string.rep("\0", (8 - #s % 8) % 8)
end

-- Two-key triple DES (K1 K2 K1), ECB decryption of the zero-extended input.
local function ede2_decrypt(key16, data)
  local k1, k2 = des_round_keys(key16:sub(1, 8)), des_round_keys(key16:sub(9, 16))
  local out, padded = {}, zero_padded(data)
  for i = 1, #padded, 8 do
    out[#out + 1] = des_block(des_block(des_block(padded:sub(i, i + 7), k1, true), k2, false), k1, true)
  end
  return table.concat(out)
end

-- Single DES ECB decryption (triple DES with the same key three times).
local function des_decrypt(key8, data)
  local k, out, padded = des_round_keys(key8), {}, zero_padded(data)
  for i = 1, #padded, 8 do out[#out + 1] = des_block(padded:sub(i, i + 7), k, true) end
  return table.concat(out)
end

---------------------------------------------------------------------------------------------
-- Terminal key table from the key_table preference
---------------------------------------------------------------------------------------------

local KEY_SIZE, KEY_COUNT = 16, 256

-- Non-empty lines without surrounding blanks; '#' comment lines left out.
local function read_lines(path)
  local file, why = io.open(path, "rb")
  if not file then return nil, "cannot read " .. path .. " (" .. tostring(why) .. ")" end
  local lines = {}
  for line in file:lines() do
    line = line:gsub("^%s+", ""):gsub("%s+$", "")
    if line ~= "" and line:sub(1, 1) ~= "#" then lines[#lines + 1] = line end
  end
  file:close()
  return lines
end

local function hex_bytes(text)
  local digits = text:gsub("%s", "")
  if digits:find("[^%x]") or #digits % 2 ~= 0 then return nil end
  return from_hex(digits)
end

-- A key file: "kek <hex>" and "table <hex>" lines, the table enciphered under the kek.
local function table_from_key_file(path, lines)
  local kek, enciphered = {}, {}
  for _, line in ipairs(lines) do
    local word, rest = line:match("^(%S+)%s*(.*)$")
    if word == "kek" then
      kek[#kek + 1] = rest
    elseif word == "table" then
      enciphered[#enciphered + 1] = rest
    else
      return nil, path .. ": unexpected line starting with '" .. word .. "'"
    end
  end
  local kek_bytes, table_bytes = hex_bytes(table.concat(kek)), hex_bytes(table.concat(enciphered))
  if not kek_bytes or not table_bytes or #kek_bytes ~= 8 or #table_bytes ~= KEY_SIZE * KEY_COUNT then
    return nil, path .. ": needs an 8-byte kek and a 4096-byte table"
  end
  return des_decrypt(kek_bytes, table_bytes)
end

-- A plain table: 256 lines of 32 hex digits, key 0 first.
local function table_from_plain_file(path, lines)
  local keys = {}
  for _, line in ipairs(lines) do
    local key = hex_bytes(line)
    if not key or #key ~= KEY_SIZE then return nil, path .. ": every line must hold one 16-byte key" end
    keys[#keys + 1] = key
  end
  if #keys ~= KEY_COUNT then return nil, path .. ": needs 256 keys" end
  return table.concat(keys)
end

-- The 256 keys (1-based) of the file, or nil and the reason.
local function load_keys(path)
  local lines, why = read_lines(path)
  if not lines then return nil, why end
  local is_key_file = lines[1] and (lines[1]:match("^kek%s") or lines[1]:match("^table%s"))
  local raw
  if is_key_file then
    raw, why = table_from_key_file(path, lines)
  else
    raw, why = table_from_plain_file(path, lines)
  end
  if not raw then return nil, why end
  local keys = {}
  for i = 0, KEY_COUNT - 1 do keys[i + 1] = raw:sub(i * KEY_SIZE + 1, (i + 1) * KEY_SIZE) end
  return keys
end

---------------------------------------------------------------------------------------------
-- Protocol, fields, expert notes
---------------------------------------------------------------------------------------------

local proto = Proto("rovovu_ecr", "RovOvuConn ECR Protocol")

local VERSIONS = { [0] = "reply", [1] = "plain request", [2] = "level-2 request" }
local LRC_STATUS = { [0] = "Bad", [1] = "Good" }

local hf = {
  start = ProtoField.uint8("rovovu_ecr.start", "Start byte", base.HEX),
  size = ProtoField.uint16("rovovu_ecr.size", "Size", base.DEC, nil, nil,
    "Bytes of version and payload"),
  version = ProtoField.uint8("rovovu_ecr.version", "Version", base.DEC, VERSIONS),
  class = ProtoField.uint8("rovovu_ecr.class", "Class", base.HEX),
  command = ProtoField.uint8("rovovu_ecr.command", "Command", base.HEX),
  lrc = ProtoField.uint8("rovovu_ecr.lrc", "LRC", base.HEX),
  lrc_computed = ProtoField.uint8("rovovu_ecr.lrc.computed", "Computed LRC", base.HEX),
  lrc_status = ProtoField.uint8("rovovu_ecr.lrc.status", "LRC status", base.DEC, LRC_STATUS),
  payload = ProtoField.bytes("rovovu_ecr.payload", "Payload"),

  element = ProtoField.none("rovovu_ecr.element", "Element"),
  tag = ProtoField.string("rovovu_ecr.tag", "Tag"),
  name = ProtoField.string("rovovu_ecr.name", "Name"),
  length = ProtoField.uint8("rovovu_ecr.length", "Length", base.DEC),
  value = ProtoField.string("rovovu_ecr.value", "Value", base.UNICODE, "The value as the bridge logs it"),
  raw = ProtoField.bytes("rovovu_ecr.raw", "Raw value"),

  block_element = ProtoField.none("rovovu_ecr.block.element", "Block element"),
  block_tag = ProtoField.string("rovovu_ecr.block.tag", "Tag"),
  block_name = ProtoField.string("rovovu_ecr.block.name", "Name"),
  block_json_key = ProtoField.string("rovovu_ecr.block.json_key", "JSON key"),
  block_length = ProtoField.uint8("rovovu_ecr.block.length", "Length", base.DEC),
  block_value = ProtoField.string("rovovu_ecr.block.value", "Value", base.UNICODE),
  block_raw = ProtoField.bytes("rovovu_ecr.block.raw", "Raw value"),

  incomplete = ProtoField.bytes("rovovu_ecr.incomplete", "Incomplete element"),
  stray = ProtoField.bytes("rovovu_ecr.stray", "Stray bytes"),
  trailing = ProtoField.bytes("rovovu_ecr.trailing", "Bytes after the frame"),

  key1 = ProtoField.uint8("rovovu_ecr.l2.key1", "Key index 1", base.DEC),
  key2 = ProtoField.uint8("rovovu_ecr.l2.key2", "Key index 2", base.DEC),
  key3 = ProtoField.uint8("rovovu_ecr.l2.key3", "Key index 3", base.DEC),
  ciphertext = ProtoField.bytes("rovovu_ecr.l2.ciphertext", "Ciphertext"),
  plaintext = ProtoField.bytes("rovovu_ecr.l2.plaintext", "Deciphered TLV run"),
}
local field_list = {}
for _, field in pairs(hf) do field_list[#field_list + 1] = field end
proto.fields = field_list

local ef = {
  lrc_good = ProtoExpert.new("rovovu_ecr.lrc.good", "LRC good", expert.group.CHECKSUM, expert.severity.CHAT),
  lrc_bad = ProtoExpert.new("rovovu_ecr.lrc.bad", "LRC bad", expert.group.CHECKSUM, expert.severity.ERROR),
  bad_start = ProtoExpert.new("rovovu_ecr.bad_start", "Not a frame start",
    expert.group.MALFORMED, expert.severity.ERROR),
  bad_size = ProtoExpert.new("rovovu_ecr.bad_size", "Size out of range", expert.group.MALFORMED,
    expert.severity.ERROR),
  bad_version = ProtoExpert.new("rovovu_ecr.bad_version", "Unknown version", expert.group.PROTOCOL,
    expert.severity.ERROR),
  refused = ProtoExpert.new("rovovu_ecr.refused", "The bridge refuses this request",
    expert.group.PROTOCOL, expert.severity.WARN),
  incomplete = ProtoExpert.new("rovovu_ecr.incomplete.expert", "Element cut short",
    expert.group.MALFORMED, expert.severity.WARN),
  stray = ProtoExpert.new("rovovu_ecr.stray.expert", "Stray bytes after the last element",
    expert.group.MALFORMED, expert.severity.NOTE),
  trailing = ProtoExpert.new("rovovu_ecr.trailing.expert", "Bytes after the frame",
    expert.group.PROTOCOL, expert.severity.NOTE),
  not_deciphered = ProtoExpert.new("rovovu_ecr.l2.not_deciphered", "Level-2 payload not deciphered",
    expert.group.DECRYPTION, expert.severity.NOTE),
  key_table = ProtoExpert.new("rovovu_ecr.l2.key_table", "Key table unusable",
    expert.group.DECRYPTION, expert.severity.WARN),
}
proto.experts = { ef.lrc_good, ef.lrc_bad, ef.bad_start, ef.bad_size, ef.bad_version, ef.refused,
  ef.incomplete, ef.stray, ef.trailing, ef.not_deciphered, ef.key_table }

local DEFAULT_PORT = 9000
proto.prefs.tcp_port = Pref.uint("TCP port", DEFAULT_PORT, "The bridge's TCP port")
proto.prefs.key_table = Pref.string("Key table file", "",
  "Plain key table (256 lines of 32 hex digits) or key file (kek and table lines) " ..
  "to decipher level-2 requests")

local key_cache = { path = nil, keys = nil, why = nil }

local function current_keys()
  local path = proto.prefs.key_table
  if path == "" then return nil, nil end
  if key_cache.path ~= path then
    key_cache.path = path
    key_cache.keys, key_cache.why = load_keys(path)
  end
  return key_cache.keys, key_cache.why
end

---------------------------------------------------------------------------------------------
-- Tree building
---------------------------------------------------------------------------------------------

-- Tree labels stay on one line.
local function one_line(s)
  return (s:gsub("\n", "\\n"):gsub("\t", "\\t"))
end

local add_elements

-- One element: a subtree labelled like the bridge's log entry, with tag, name, length and
-- the rendered value; block values get a subtree of their own elements.
local function add_element(tree, tvb, e, depth)
  local nested = depth > 0
  local def = TAGS[e.tag]
  local masked = def and def.masked
  -- Bytes that are not UTF-8 show as U+FFFD, as Wireshark shows text everywhere.
  local shown = masked and "XXXX" or valid_utf8(render_value(e.tag, e.value, depth))
  local name = tag_name(e.tag)
  local range = tvb(e.offset, 3 + e.length)
  local item = tree:add(nested and hf.block_element or hf.element, range)
  item:set_text(string.format("%-4s %02d - %s: %s", e.tag, e.length, name, one_line(shown)))
  item:add(nested and hf.block_tag or hf.tag, tvb(e.offset, 2), e.tag)
  item:add(nested and hf.block_name or hf.name, tvb(e.offset, 2), name)
  if nested then item:add(hf.block_json_key, tvb(e.offset, 2), def and def.json or "") end
  item:add(nested and hf.block_length or hf.length, tvb(e.offset + 2, 1))
  local value_range = e.length > 0 and tvb(e.offset + 3, e.length) or tvb(e.offset + 2, 1)
  item:add(nested and hf.block_value or hf.value, value_range, shown)
  if not masked and e.length > 0 then item:add(nested and hf.block_raw or hf.raw, value_range) end
  if def and is_block_type(def.type) and not masked and e.length > 0 and depth + 1 < MAX_BLOCK_DEPTH then
    add_elements(item, tvb(e.offset + 3, e.length):tvb(), depth + 1)
  end
end

-- Every element of the TLV run that `tvb` holds; returns the elements. In a deciphered run,
-- one or two trailing zero bytes are the sender's block padding.
add_elements = function(tree, tvb, depth, deciphered)
  local raw = tvb:raw()
  local elements, tail = parse_tlv(raw)
  for _, e in ipairs(elements) do add_element(tree, tvb, e, depth) end
  if tail and deciphered and not tail.cut and not raw:sub(tail.offset + 1):find("[^%z]") then
    tree:add(hf.stray, tvb(tail.offset)):set_text(string.format("Zero padding (%d bytes)", tail.present))
  elseif tail and tail.cut then
    tree:add(hf.incomplete, tvb(tail.offset)):add_proto_expert_info(ef.incomplete,
      string.format("Element declares %d value bytes, %d present: the bridge drops it and stops",
        tail.declared, tail.present))
  elseif tail then
    tree:add(hf.stray, tvb(tail.offset)):add_proto_expert_info(ef.stray,
      string.format("%d stray byte(s) after the last element: the bridge ignores them", tail.present))
  end
  return elements
end

local function value_of(elements, tag)
  for _, e in ipairs(elements) do
    if e.tag == tag then return e.value end
  end
  return nil
end

-- "VEM trade", "000 OK, 30 sale blocks": what the Info column shows of the elements.
local function summary(elements, is_reply)
  if is_reply then
    local blocks = 0
    for _, e in ipairs(elements) do
      if e.tag == "CC1B" then blocks = blocks + 1 end
    end
    local text = table.concat({ value_of(elements, "DB27") or "", value_of(elements, "D603") or "" }, " ")
    if blocks > 0 then text = text .. string.format(", %d sale block%s", blocks, blocks == 1 and "" or "s") end
    return valid_utf8(text)
  end
  local words = {}
  for _, tag in ipairs({ "DBA7", "CC00", "CC10" }) do
    local v = value_of(elements, tag)
    if v and v ~= "" then words[#words + 1] = v end
  end
  return valid_utf8(table.concat(words, " "))
end

-- Class and command bytes of a payload at `offset`, as far as present.
local function add_class_command(tree, tvb, offset, payload_len)
  if payload_len >= 1 then tree:add(hf.class, tvb(offset, 1)) end
  if payload_len >= 2 then tree:add(hf.command, tvb(offset + 1, 1)) end
end

local function dissect_plain(tree, tvb, size)
  local payload_len = size - 1
  add_class_command(tree, tvb, 4, payload_len)
  if payload_len <= 2 then return {} end
  return add_elements(tree, tvb(6, payload_len - 2):tvb(), 0)
end

local function dissect_level2(tree, tvb, size)
  local payload_len = size - 1
  add_class_command(tree, tvb, 4, payload_len)
  local key_fields = { hf.key1, hf.key2, hf.key3 }
  for i = 1, 3 do
    if payload_len >= 2 + i then tree:add(key_fields[i], tvb(5 + i, 1)) end
  end
  if payload_len < 5 then
    tree:add_proto_expert_info(ef.refused,
      string.format("Level-2 payload of %d bytes: the bridge needs class, command and three key indices",
        payload_len))
    return nil, "short"
  end
  local indices = { tvb(6, 1):uint(), tvb(7, 1):uint(), tvb(8, 1):uint() }
  local cipher_item
  local ciphertext = ""
  if payload_len > 5 then
    cipher_item = tree:add(hf.ciphertext, tvb(9, payload_len - 5))
    ciphertext = tvb(9, payload_len - 5):raw()
  end
  local keys, why = current_keys()
  local note_item = cipher_item or tree
  if not keys then
    if why then note_item:add_proto_expert_info(ef.key_table, "Key table file: " .. why) end
    note_item:add_proto_expert_info(ef.not_deciphered,
      string.format("Key indices %d, %d, %d; set the key_table preference to decipher", indices[1], indices[2],
        indices[3]))
    return nil, "keys"
  end
  local message_key = xor_bytes(xor_bytes(keys[indices[1] + 1], keys[indices[2] + 1]), keys[indices[3] + 1])
  if ciphertext == "" then return {}, "empty" end
  local plain = ede2_decrypt(md5(message_key), ciphertext)
  local plain_tvb = ByteArray.new(upper_hex(plain)):tvb("Deciphered level-2 payload")
  local plain_item = tree:add(hf.plaintext, plain_tvb())
  plain_item:set_text(string.format("Deciphered TLV run (%d bytes, key indices %d, %d, %d)", #plain,
    indices[1], indices[2], indices[3]))
  return add_elements(plain_item, plain_tvb, 0, true)
end

-- One whole frame of `size` + 4 bytes, `read_len` bytes with what followed it (the bridge
-- judges the length of what one read gives).
local function dissect_frame(tvb, root, read_len)
  local size = tvb(1, 2):uint()
  local version = tvb(3, 1):uint()
  local is_reply = version == 0
  local tree = root:add(proto, tvb())
  tree:add(hf.start, tvb(0, 1))
  tree:add(hf.size, tvb(1, 2))
  tree:add(hf.version, tvb(3, 1))

  local received = tvb(3 + size, 1):uint()
  local computed = 0
  local checked = tvb(1, size + 2):raw()
  for i = 1, #checked do computed = bxor(computed, checked:byte(i)) end

  local elements, l2_state
  if version == 0 or version == 1 then
    elements = dissect_plain(tree, tvb, size)
  elseif version == 2 then
    elements, l2_state = dissect_level2(tree, tvb, size)
  else
    tree:add(hf.payload, tvb(4, size - 1)):add_proto_expert_info(ef.bad_version,
      string.format("Version %d: the bridge takes only 1 (plain) and 2 (level 2)", version))
  end

  local lrc_item = tree:add(hf.lrc, tvb(3 + size, 1))
  tree:add(hf.lrc_computed, tvb(3 + size, 1), computed):set_generated()
  tree:add(hf.lrc_status, tvb(3 + size, 1), received == computed and 1 or 0):set_generated()
  if received == computed then
    lrc_item:add_proto_expert_info(ef.lrc_good)
  else
    lrc_item:add_proto_expert_info(ef.lrc_bad,
      string.format("LRC bad: received 0x%02X, computed 0x%02X", received, computed))
  end

  if not is_reply then
    local class = size >= 2 and tvb(4, 1):uint() or nil
    if read_len < 23 then
      tree:add_proto_expert_info(ef.refused,
        string.format("Request of %d bytes: the bridge refuses requests under 23 bytes", read_len))
    elseif tvb:len() > 1024 then
      tree:add_proto_expert_info(ef.refused,
        string.format("Request of %d bytes: the bridge reads only the first 1024", tvb:len()))
    end
    if class and class ~= 1 then
      tree:add_proto_expert_info(ef.refused, string.format("Class 0x%02X: the bridge serves only class 01", class))
    end
  end

  local info
  if is_reply then
    info = "Reply: " .. summary(elements or {}, true)
  elseif version == 2 and l2_state == "short" then
    info = "Request v2: payload too short"
  elseif version == 2 and l2_state == "keys" then
    info = string.format("Request v2: key indices %d, %d, %d (not deciphered)", tvb(6, 1):uint(), tvb(7, 1):uint(),
      tvb(8, 1):uint())
  elseif version == 1 or version == 2 then
    local what = summary(elements or {}, false)
    info = string.format("Request v%d%s", version, what == "" and "" or ": " .. what)
  else
    info = string.format("Frame of version %d", version)
  end
  if received ~= computed then info = info .. " [LRC bad]" end
  tree:append_text(", " .. info)
  return info
end

---------------------------------------------------------------------------------------------
-- Entry point: one frame per direction and connection, reassembled over TCP segments
---------------------------------------------------------------------------------------------

function proto.dissector(tvb, pinfo, root)
  local offset, infos = 0, {}
  while offset < tvb:len() do
    local remaining = tvb:len() - offset
    if tvb(offset, 1):uint() ~= 0x01 then
      local item = root:add(proto, tvb(offset))
      if offset == 0 then
        item:add_proto_expert_info(ef.bad_start,
          string.format("Starts with 0x%02X, not 0x01: the bridge refuses it", tvb(offset, 1):uint()))
        infos[#infos + 1] = "Not an ECR frame"
      else
        item:add(hf.trailing, tvb(offset)):add_proto_expert_info(ef.trailing,
          string.format("%d byte(s) after the frame: the bridge ignores them", remaining))
      end
      break
    end
    -- The size field decides how much to wait for.
    if remaining < 3 then
      pinfo.desegment_offset = offset
      pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
      break
    end
    local size = tvb(offset + 1, 2):int()
    if size < 1 then
      local item = root:add(proto, tvb(offset))
      item:add(hf.start, tvb(offset, 1))
      item:add(hf.size, tvb(offset + 1, 2)):add_proto_expert_info(ef.bad_size,
        string.format("Size %d: the bridge refuses the frame", size))
      infos[#infos + 1] = "Bad size"
      break
    end
    if remaining < size + 4 then
      pinfo.desegment_offset = offset
      pinfo.desegment_len = size + 4 - remaining
      break
    end
    infos[#infos + 1] = dissect_frame(tvb(offset, size + 4):tvb(), root, remaining)
    offset = offset + size + 4
  end
  if #infos > 0 then
    pinfo.cols.protocol = "ECR"
    pinfo.cols.info = table.concat(infos, "; ")
  end
  return tvb:len()
end

local registered_port

local function register_port()
  local tcp = DissectorTable.get("tcp.port")
  if registered_port then tcp:remove(registered_port, proto) end
  registered_port = proto.prefs.tcp_port
  tcp:add(registered_port, proto)
end

function proto.prefs_changed()
  key_cache.path = nil
  if registered_port ~= proto.prefs.tcp_port then register_port() end
end

register_port()
