-- Wireshark dissector for the MSP UDP datagram protocol (docs/protocol.md),
-- SBC frame included. Installation, the preference and the fields:
-- docs/wireshark.md.
--
-- Every read is checked against the captured bytes first, so a short or
-- malformed datagram is marked (expert info) and shown as far as it goes; it
-- never raises a Lua error. What receivers would drop is marked Malformed,
-- what they take but no sender writes is a warning or a note.

-- Loaded twice (an installed copy, and the same script named with
-- `-X lua_script:`): the copy that comes second steps aside, since Wireshark
-- refuses a second protocol of the same name and would fail the whole load.
do
    local ok, loaded = pcall(Dissector.get, "mspudp")
    if ok and loaded ~= nil then return end
end

local proto = Proto("mspudp", "MSP UDP")

local HEADER_SIZE = 8
-- The SBC frame's values mirror src/mspudppacket/msp_sbc_header.h.
local SBC_HEADER_SIZE = 24
local SBC_MARKER = 0xFFCF0000
local SBC_CODE = 0x0469
local USER_DATA_TYPE_OFFSET = 32
local AES_BLOCK = 16
local GCM_TAG = 16
local GCM_TRAILER = 16

local FLAG_EVEN_LENGTH = 0x80
local FLAG_ENCRYPTED = 0x40
local FLAG_PADDING = 0x20
local FLAG_EXTENSION = 0x10
local FLAGS_RESERVED = 0x0F

local TYPE_BINDING_REQ = 1
local TYPE_BINDING_RSP = 2
local TYPE_KEEP_ALIVE = 3

local FAMILY_IPV4 = 1
local FAMILY_IPV6 = 2

local band = bit32.band

-- packet_type names for all 256 values, so that the tree names each one.
local type_names = {}
for t = 0, 255 do
    if t >= USER_DATA_TYPE_OFFSET then
        type_names[t] = string.format("User data (data type %d)", t - USER_DATA_TYPE_OFFSET)
    else
        type_names[t] = "Invalid"
    end
end
type_names[TYPE_BINDING_REQ] = "Binding_Req"
type_names[TYPE_BINDING_RSP] = "Binding_Rsp"
type_names[TYPE_KEEP_ALIVE] = "Keep_Alive"

local family_names = {}
for v = 0, 255 do family_names[v] = "None (no address)" end
family_names[FAMILY_IPV4] = "IPv4"
family_names[FAMILY_IPV6] = "IPv6"

local f = {
    sbc = ProtoField.none("mspudp.sbc", "SBC header"),
    sbc_marker = ProtoField.uint32("mspudp.sbc.marker", "Marker", base.HEX),
    sbc_zero = ProtoField.uint8("mspudp.sbc.zero", "Zero byte", base.HEX),
    sbc_nat_ip = ProtoField.ipv4("mspudp.sbc.nat_ip", "NAT address"),
    sbc_nat_ipv6 = ProtoField.ipv6("mspudp.sbc.nat_ipv6", "NAT address"),
    sbc_code = ProtoField.uint16("mspudp.sbc.code", "Code", base.HEX),

    flags = ProtoField.uint8("mspudp.flags", "Flags", base.HEX),
    flag_even = ProtoField.bool("mspudp.flags.even_length", "FLAG_EVEN_LENGTH", 8,
        { "Payload length even", "Payload length odd" }, FLAG_EVEN_LENGTH),
    flag_encrypted = ProtoField.bool("mspudp.flags.encrypted", "FLAG_ENCRYPTED", 8, nil, FLAG_ENCRYPTED),
    flag_padding = ProtoField.bool("mspudp.flags.padding", "FLAG_PADDING", 8,
        { "Last payload byte is a trailer count", "No trailer" }, FLAG_PADDING),
    flag_extension = ProtoField.bool("mspudp.flags.extension", "FLAG_EXTENSION", 8, nil, FLAG_EXTENSION),
    flag_reserved = ProtoField.uint8("mspudp.flags.reserved", "Reserved bits", base.HEX, nil, FLAGS_RESERVED),
    ptype = ProtoField.uint8("mspudp.type", "Packet type", base.DEC, type_names),
    channel = ProtoField.uint8("mspudp.channel", "Channel", base.DEC),
    zero = ProtoField.uint8("mspudp.zero", "Zero byte", base.HEX),
    tag = ProtoField.uint16("mspudp.tag", "Tag", base.DEC),
    seq = ProtoField.uint16("mspudp.seq", "Sequence number", base.DEC),
    ext_len = ProtoField.uint8("mspudp.ext_len", "Extension length", base.DEC),
    ext = ProtoField.bytes("mspudp.ext", "Extension"),
    payload_len = ProtoField.uint16("mspudp.payload_len", "Payload length", base.DEC),
    payload = ProtoField.bytes("mspudp.payload", "Payload"),
    partial = ProtoField.bytes("mspudp.partial", "Truncated field"),

    addr = ProtoField.none("mspudp.addr", "Transport address"),
    addr_family = ProtoField.uint8("mspudp.addr.family", "Family", base.DEC, family_names),
    addr_port = ProtoField.uint16("mspudp.addr.port", "Port", base.DEC),
    addr_ipv4 = ProtoField.ipv4("mspudp.addr.ipv4", "IPv4 address"),
    addr_ipv6 = ProtoField.ipv6("mspudp.addr.ipv6", "IPv6 address"),

    pdu = ProtoField.none("mspudp.pdu", "PDU"),
    pdu_conf_id = ProtoField.uint32("mspudp.pdu.conf_id", "Conference id", base.DEC),
    pdu_node_id = ProtoField.uint32("mspudp.pdu.node_id", "Node id", base.DEC),
    pdu_client_tag = ProtoField.uint16("mspudp.pdu.client_tag", "Client tag", base.DEC),
    pdu_send_seq = ProtoField.uint16("mspudp.pdu.send_seq", "Send sequence number", base.DEC),
    pdu_server_tag = ProtoField.uint16("mspudp.pdu.server_tag", "Server tag", base.DEC),
    pdu_reserved = ProtoField.uint16("mspudp.pdu.reserved", "Reserved", base.HEX),
    pdu_trailing = ProtoField.bytes("mspudp.pdu.trailing", "Bytes after the PDU"),

    data = ProtoField.none("mspudp.data", "User data"),
    data_type = ProtoField.uint8("mspudp.data.type", "Data type", base.DEC),
    data_plain = ProtoField.bytes("mspudp.data.plain", "Plain data"),
    data_ciphertext = ProtoField.bytes("mspudp.data.ciphertext", "Ciphertext"),
    data_gcm_tag = ProtoField.bytes("mspudp.data.gcm_tag", "GCM tag"),
    data_trailer = ProtoField.uint8("mspudp.data.trailer", "Trailer", base.DEC),
    data_plain_len = ProtoField.uint16("mspudp.data.plain_len", "Plaintext length", base.DEC),
    data_cipher_hint = ProtoField.string("mspudp.data.cipher_hint", "Cipher (a hint from the layout)"),
}
proto.fields = {}
for _, field in pairs(f) do table.insert(proto.fields, field) end

local MALFORMED, PROTOCOL = expert.group.MALFORMED, expert.group.PROTOCOL
local ERROR, WARN, NOTE = expert.severity.ERROR, expert.severity.WARN, expert.severity.NOTE
local e = {
    short = ProtoExpert.new("mspudp.expert.short", "Too short for a packet", MALFORMED, ERROR),
    sbc_short = ProtoExpert.new("mspudp.expert.sbc_short", "SBC frame without a packet", MALFORMED, ERROR),
    ext_beyond = ProtoExpert.new("mspudp.expert.ext_beyond", "Extension beyond the datagram", MALFORMED, ERROR),
    parity = ProtoExpert.new("mspudp.expert.parity", "FLAG_EVEN_LENGTH disagrees with the payload length",
        MALFORMED, ERROR),
    truncated = ProtoExpert.new("mspudp.expert.truncated", "Truncated PDU", MALFORMED, ERROR),
    layout = ProtoExpert.new("mspudp.expert.layout", "Encrypted payload of no sender's layout", MALFORMED, ERROR),
    capture = ProtoExpert.new("mspudp.expert.capture", "Datagram cut short by the capture", MALFORMED, WARN),
    internal = ProtoExpert.new("mspudp.expert.internal", "Dissector error", MALFORMED, ERROR),
    sbc_not_req = ProtoExpert.new("mspudp.expert.sbc_not_req", "SBC frame around no Binding_Req", PROTOCOL, WARN),
    sbc_values = ProtoExpert.new("mspudp.expert.sbc_values", "Unexpected SBC header value", PROTOCOL, WARN),
    reserved = ProtoExpert.new("mspudp.expert.reserved", "Reserved bits or zero byte set", PROTOCOL, WARN),
    invalid_type = ProtoExpert.new("mspudp.expert.invalid_type", "Invalid packet type", PROTOCOL, WARN),
    control_encrypted = ProtoExpert.new("mspudp.expert.control_encrypted", "Encrypted control packet",
        PROTOCOL, WARN),
    trailer = ProtoExpert.new("mspudp.expert.trailer", "Trailer that no sender writes", PROTOCOL, WARN),
    trailing = ProtoExpert.new("mspudp.expert.trailing", "Bytes after the PDU", PROTOCOL, NOTE),
    padding_plain = ProtoExpert.new("mspudp.expert.padding_plain", "FLAG_PADDING without FLAG_ENCRYPTED",
        PROTOCOL, NOTE),
}
proto.experts = {}
for _, ef in pairs(e) do table.insert(proto.experts, ef) end

-- One dissection: the datagram, the captured length every read is checked
-- against, and the first Malformed reason (for the Info column).
local Ctx = {}
Ctx.__index = Ctx

local function new_ctx(tvb)
    return setmetatable({ tvb = tvb, cap = tvb:len(), malformed = nil }, Ctx)
end

function Ctx:has(off, n)
    return off >= 0 and n > 0 and off + n <= self.cap
end

function Ctx:range(off, n)
    return self.tvb(off, n)
end

function Ctx:u(off, n)
    return self.tvb(off, n):uint()
end

-- Adds field over [off, off + n) when captured; the value read, or nil.
function Ctx:add(tree, field, off, n)
    if not self:has(off, n) then return nil end
    tree:add(field, self.tvb(off, n))
    return self.tvb(off, n):uint()
end

-- Adds bytes field over [off, off + n), or over what was captured of it.
function Ctx:add_bytes(tree, field, off, n)
    local have = math.min(n, self.cap - off)
    if have <= 0 then return nil end
    return tree:add(field, self.tvb(off, have))
end

function Ctx:expert(item, ef, text)
    item:add_proto_expert_info(ef, text)
    if self.malformed == nil and (ef == e.short or ef == e.sbc_short or ef == e.ext_beyond or ef == e.parity or
            ef == e.truncated or ef == e.layout or ef == e.capture or ef == e.internal) then
        self.malformed = text
    end
end

local function address_text(family, ip, port)
    if family == FAMILY_IPV6 and ip ~= nil then return "[" .. ip .. "]:" .. port end
    if family == FAMILY_IPV4 and ip ~= nil then return ip .. ":" .. port end
    return "port " .. port
end

-- ---- the SBC frame ---------------------------------------------------------

-- The 24 bytes a session border controller puts in front of a Binding_Req:
-- marker, 0, the NAT address in 16 bytes (IPv4: 12 zero bytes, then its 4),
-- 0x0469, 0. Returns the NAT address as text, or nil.
local function dissect_sbc(c, tree)
    local t = tree:add(f.sbc, c:range(0, math.min(SBC_HEADER_SIZE, c.cap)))
    c:add(t, f.sbc_marker, 0, 4)
    local z1 = c:add(t, f.sbc_zero, 4, 1)
    local nat = nil
    if c:has(5, 16) then
        local prefix_zero = c:range(5, 12):bytes():tohex() == string.rep("00", 12)
        if prefix_zero then
            local a = c:range(17, 4):ipv4()
            t:add(f.sbc_nat_ip, c:range(5, 16), a)
            nat = tostring(a)
        else
            t:add(f.sbc_nat_ipv6, c:range(5, 16))
            nat = tostring(c:range(5, 16):ipv6())
        end
    else
        c:add_bytes(t, f.partial, 5, 16)
    end
    local code = c:add(t, f.sbc_code, 21, 2)
    if code == nil then c:add_bytes(t, f.partial, 21, 2) end
    local z2 = c:add(t, f.sbc_zero, 23, 1)
    if (z1 ~= nil and z1 ~= 0) or (z2 ~= nil and z2 ~= 0) then
        c:expert(t, e.sbc_values, "SBC zero byte is not 0")
    end
    if code ~= nil and code ~= SBC_CODE then
        c:expert(t, e.sbc_values, string.format("SBC code 0x%04x, not 0x%04x", code, SBC_CODE))
    end
    return t, nat
end

-- ---- transport addresses and PDUs --------------------------------------------

-- Reads the fields of a PDU in wire order from [pos, stop). A field the
-- payload ends inside is shown as its bytes (receivers read it as 0).
local Reader = {}
Reader.__index = Reader

local function new_reader(c, tree, pos, stop)
    return setmetatable({ c = c, tree = tree, pos = pos, stop = stop, short = false }, Reader)
end

function Reader:field(tree, field, n)
    local c = self.c
    if self.short then return nil end
    if self.pos + n > self.stop or not c:has(self.pos, n) then
        self.short = true
        local have = math.min(self.stop, c.cap) - self.pos
        if have > 0 then tree:add(f.partial, c:range(self.pos, have)) end
        self.pos = self.stop
        return nil
    end
    local v = c:u(self.pos, n)
    tree:add(field, c:range(self.pos, n))
    self.pos = self.pos + n
    return v
end

-- family(1) port(2) [4 or 16 address bytes]: the text of the address (nil
-- when it has none or is cut short), its family and port.
function Reader:address()
    local c = self.c
    local start = self.pos
    local avail = math.min(self.stop, c.cap) - start
    if avail <= 0 then
        self.short = true
        return nil, nil, nil
    end
    local fam = c:u(start, 1)
    local n = fam == FAMILY_IPV4 and 4 or fam == FAMILY_IPV6 and 16 or 0
    local t = self.tree:add(f.addr, c:range(start, math.min(3 + n, avail)))
    self:field(t, f.addr_family, 1)
    local port = self:field(t, f.addr_port, 2)
    local ip = nil
    if n > 0 and not self.short then
        if self.pos + n <= self.stop and c:has(self.pos, n) then
            local r = c:range(self.pos, n)
            if n == 4 then
                t:add(f.addr_ipv4, r)
                ip = tostring(r:ipv4())
            else
                t:add(f.addr_ipv6, r)
                ip = tostring(r:ipv6())
            end
            self.pos = self.pos + n
        else
            self:field(t, f.partial, n)
        end
    end
    t:append_text(": " .. family_names[fam] .. (port ~= nil and (" " .. address_text(fam, ip, port)) or ""))
    return ip, fam, port
end

local PDU_NAMES = { [TYPE_BINDING_REQ] = "Binding_Req", [TYPE_BINDING_RSP] = "Binding_Rsp",
    [TYPE_KEEP_ALIVE] = "Keep_Alive" }

local function opt(v)
    return v ~= nil and tostring(v) or "?"
end

-- The control PDU in [off, off + m); returns the Info text.
local function dissect_pdu(c, tree, ptype, off, m, tag, seq)
    local name = PDU_NAMES[ptype]
    local t = tree:add(f.pdu, c:range(off, math.max(0, math.min(m, c.cap - off))))
    t:set_text(name)
    local r = new_reader(c, t, off, off + m)
    local info
    local size
    if ptype == TYPE_BINDING_REQ then
        local _, fam = r:address()
        local conf = r:field(t, f.pdu_conf_id, 4)
        local node = r:field(t, f.pdu_node_id, 4)
        local client_tag = r:field(t, f.pdu_client_tag, 2)
        r:field(t, f.pdu_send_seq, 2)
        size = (fam == FAMILY_IPV4 and 7 or fam == FAMILY_IPV6 and 19 or 3) + 12
        info = string.format("Binding_Req conf=%s node=%s client_tag=%s", opt(conf), opt(node), opt(client_tag))
    elseif ptype == TYPE_BINDING_RSP then
        local _, fam = r:address()
        local server_tag = r:field(t, f.pdu_server_tag, 2)
        r:field(t, f.pdu_reserved, 2)
        size = (fam == FAMILY_IPV4 and 7 or fam == FAMILY_IPV6 and 19 or 3) + 4
        info = string.format("Binding_Rsp server_tag=%s tag=%d", opt(server_tag), tag)
    else
        r:field(t, f.pdu_reserved, 2)
        size = 2
        info = string.format("Keep_Alive tag=%d seq=%d", tag, seq)
    end
    if m < size then
        c:expert(t, e.truncated, string.format("%s of %d bytes, %d expected (receivers read the missing fields as 0)",
            name, m, size))
    elseif m > size then
        local extra = c:add_bytes(t, f.pdu_trailing, off + size, m - size)
        c:expert(extra or t, e.trailing, string.format("%d bytes after the %s (ignored by receivers)", m - size, name))
    end
    return info
end

-- ---- user data -----------------------------------------------------------------

-- The payload of a user-data packet in [off, off + m); returns the Info text.
-- The packet does not say which cipher or key: the hint follows from the
-- layout each cipher's sender writes (GCM: ciphertext, 16-byte tag, trailer
-- 16; CBC: whole blocks, padded ones with a trailer of 1 to 15).
local function dissect_data(c, tree, flags, off, m)
    local t = tree:add(f.data, c:range(off, math.max(0, math.min(m, c.cap - off))))
    if m <= 0 then
        t:append_text(": empty")
        return "(empty)"
    end
    local encrypted = band(flags, FLAG_ENCRYPTED) ~= 0
    local padded = band(flags, FLAG_PADDING) ~= 0
    if not encrypted then
        if padded then
            c:expert(t, e.padding_plain, "FLAG_PADDING without FLAG_ENCRYPTED: receivers take the whole payload as data")
        end
        c:add_bytes(t, f.data_plain, off, m)
        t:add(f.data_plain_len, c:range(off, math.min(m, c.cap - off)), m):set_generated()
        t:append_text(string.format(": plain, %d bytes", m))
        return string.format("(plain, %d bytes)", m)
    end
    local info = string.format("(encrypted, %d bytes)", m)
    t:append_text(string.format(": encrypted, %d bytes", m))
    if not padded then
        c:add_bytes(t, f.data_ciphertext, off, m)
        if m % AES_BLOCK ~= 0 then
            c:expert(t, e.layout, string.format(
                "Ciphertext of %d bytes without a trailer: not whole AES blocks", m))
        else
            t:add(f.data_cipher_hint, c:range(off, m), "AES-256-CBC (whole blocks, no padding)"):set_generated()
            t:add(f.data_plain_len, c:range(off, m), m):set_generated()
        end
        return info
    end
    local last = off + m - 1
    if not c:has(last, 1) then
        c:add_bytes(t, f.data_ciphertext, off, m)
        return info
    end
    local trailer = c:u(last, 1)
    if trailer + 1 > m then
        c:add_bytes(t, f.data_ciphertext, off, m - 1)
        local ti = t:add(f.data_trailer, c:range(last, 1))
        c:expert(ti, e.layout, string.format("Trailer %d reaches beyond the payload of %d bytes", trailer, m))
        return info
    end
    if trailer == GCM_TRAILER then
        local clen = m - 1 - GCM_TAG
        if clen > 0 then c:add_bytes(t, f.data_ciphertext, off, clen) end
        t:add(f.data_gcm_tag, c:range(off + m - 1 - GCM_TAG, GCM_TAG))
        t:add(f.data_trailer, c:range(last, 1))
        if clen <= 0 then
            c:expert(t, e.layout, "GCM layout without ciphertext")
        else
            t:add(f.data_cipher_hint, c:range(off, m), "AES-256-GCM (16-byte tag, trailer 16)"):set_generated()
            t:add(f.data_plain_len, c:range(off, clen), clen):set_generated()
        end
        return info
    end
    local clen = m - 1
    if clen > 0 then c:add_bytes(t, f.data_ciphertext, off, clen) end
    local ti = t:add(f.data_trailer, c:range(last, 1))
    if clen % AES_BLOCK ~= 0 or clen == 0 then
        c:expert(ti, e.layout, string.format("Ciphertext of %d bytes before the trailer: not whole AES blocks", clen))
        return info
    end
    if trailer == 0 or trailer > GCM_TRAILER then
        c:expert(ti, e.trailer, string.format(
            "Trailer %d: no sender writes it (CBC pads 1 to 15 bytes, GCM writes 16)", trailer))
    end
    t:add(f.data_cipher_hint, c:range(off, m), string.format("AES-256-CBC (%d padding bytes)", trailer)):set_generated()
    t:add(f.data_plain_len, c:range(off, clen), clen - trailer):set_generated()
    return info
end

-- ---- the packet ----------------------------------------------------------------

-- The packet in [off, off + len) (behind the SBC frame when off is not 0).
-- Returns the Info text.
local function dissect_packet(c, root, off, len)
    local flags, ft = nil, nil
    if c:has(off, 1) then
        flags = c:u(off, 1)
        ft = root:add(f.flags, c:range(off, 1))
        ft:add(f.flag_even, c:range(off, 1))
        ft:add(f.flag_encrypted, c:range(off, 1))
        ft:add(f.flag_padding, c:range(off, 1))
        ft:add(f.flag_extension, c:range(off, 1))
        ft:add(f.flag_reserved, c:range(off, 1))
    end
    local ptype = c:add(root, f.ptype, off + 1, 1)
    local channel = c:add(root, f.channel, off + 2, 1)
    local zero = c:add(root, f.zero, off + 3, 1)
    local tag = c:add(root, f.tag, off + 4, 2)
    if tag == nil then c:add_bytes(root, f.partial, off + 4, math.min(2, len - 4)) end
    local seq = c:add(root, f.seq, off + 6, 2)
    if seq == nil then c:add_bytes(root, f.partial, off + 6, math.min(2, len - 6)) end
    if len <= HEADER_SIZE then
        local what = off == 0 and "Datagram" or "Packet behind the SBC frame"
        c:expert(root, e.short, string.format("%s of %d bytes: receivers drop %d bytes or fewer", what, len,
            HEADER_SIZE))
        return string.format("Short packet (%d bytes)", len)
    end
    if seq == nil then return "Packet (header not captured)" end
    local head = string.format("%s tag=%d seq=%d", type_names[ptype], tag, seq)
    if band(flags, FLAGS_RESERVED) ~= 0 then
        c:expert(ft, e.reserved, string.format("Reserved flag bits 0x%x set", band(flags, FLAGS_RESERVED)))
    end
    if zero ~= 0 then c:expert(root, e.reserved, string.format("Byte 3 is 0x%02x, not 0", zero)) end

    local hlen = HEADER_SIZE
    if band(flags, FLAG_EXTENSION) ~= 0 then
        local ext_len = c:add(root, f.ext_len, off + 8, 1)
        if ext_len == nil then return head end
        hlen = HEADER_SIZE + 1 + ext_len
        local ext_item = nil
        if ext_len > 0 then ext_item = c:add_bytes(root, f.ext, off + 9, math.min(ext_len, len - 9)) end
        if hlen > len then
            c:expert(ext_item or root, e.ext_beyond, string.format(
                "ext_len %d reaches beyond the packet: a header of %d bytes in %d", ext_len, hlen, len))
            return head
        end
    end

    local m = len - hlen
    local pl = root:add(f.payload_len, m)
    pl:set_generated()
    local even_flag = band(flags, FLAG_EVEN_LENGTH) ~= 0
    if even_flag ~= (m % 2 == 0) then
        c:expert(pl, e.parity, string.format("FLAG_EVEN_LENGTH is %s but the payload length %d is %s",
            even_flag and "set" or "clear", m, m % 2 == 0 and "even" or "odd"))
    end
    local poff = off + hlen
    if c.cap < off + len then
        c:add_bytes(root, f.payload, poff, m)
        return head
    end
    if off ~= 0 and ptype ~= TYPE_BINDING_REQ then
        c:expert(root, e.sbc_not_req, string.format("SBC frame around a %s: receivers drop it", type_names[ptype]))
    end

    if ptype >= USER_DATA_TYPE_OFFSET then
        root:add(f.data_type, c:range(off + 1, 1), ptype - USER_DATA_TYPE_OFFSET):set_generated()
        local dinfo = dissect_data(c, root, flags, poff, m)
        return string.format("Data type=%d ch=%d tag=%d seq=%d %s", ptype - USER_DATA_TYPE_OFFSET, channel, tag,
            seq, dinfo)
    end
    if PDU_NAMES[ptype] == nil then
        local ti = c:add_bytes(root, f.payload, poff, m)
        c:expert(ti or root, e.invalid_type, string.format("packet_type %d: receivers drop it", ptype))
        return string.format("Invalid type=%d ch=%d tag=%d seq=%d", ptype, channel, tag, seq)
    end
    if band(flags, FLAG_ENCRYPTED) ~= 0 then
        local ti = c:add_bytes(root, f.payload, poff, m)
        c:expert(ti or root, e.control_encrypted, string.format("%s with FLAG_ENCRYPTED: receivers read it as empty",
            PDU_NAMES[ptype]))
        return string.format("%s (encrypted) tag=%d seq=%d", PDU_NAMES[ptype], tag, seq)
    end
    return dissect_pdu(c, root, ptype, poff, m, tag, seq)
end

local function dissect(tvb, pinfo, tree)
    local c = new_ctx(tvb)
    pinfo.cols.protocol = "MSPUDP"
    local rlen = tvb:reported_len()
    local root = tree:add(proto, tvb(0, math.min(rlen, c.cap)))
    if c.cap < rlen then
        c:expert(root, e.capture, string.format("Only %d of the datagram's %d bytes were captured", c.cap, rlen))
    end

    -- Receivers drop every datagram of a header's length or less before they
    -- look for the SBC marker.
    local info = nil
    local off = 0
    local nat = nil
    if rlen > HEADER_SIZE and c:has(0, 4) and c:u(0, 4) == SBC_MARKER then
        local sbc
        sbc, nat = dissect_sbc(c, root)
        if rlen <= SBC_HEADER_SIZE then
            c:expert(sbc, e.sbc_short, string.format("SBC-framed datagram of %d bytes: no packet behind the frame",
                rlen))
            info = "SBC frame"
        end
        off = SBC_HEADER_SIZE
    end
    if info == nil then info = dissect_packet(c, root, off, rlen - off) end

    if nat ~= nil then info = info .. " (SBC, NAT " .. nat .. ")" end
    if c.malformed ~= nil then info = info .. " [Malformed: " .. c.malformed .. "]" end
    root:append_text(": " .. info)
    pinfo.cols.info = info
end

function proto.dissector(tvb, pinfo, tree)
    local ok, err = pcall(dissect, tvb, pinfo, tree)
    if not ok then
        -- A fault of this script, not of the packet: show it, never let it escape.
        pcall(function()
            local t = tree:add(proto, tvb())
            t:add_proto_expert_info(e.internal, "Dissector error: " .. tostring(err))
            pinfo.cols.info = "[Dissector error]"
        end)
    end
    return tvb:len()
end

-- ---- registration --------------------------------------------------------------

proto.prefs.udp_port = Pref.uint("UDP port", 0,
    "Dissect datagrams to or from this UDP port as MSP UDP (0: none; Decode As works at any port)")

local udp_table = DissectorTable.get("udp.port")
udp_table:add_for_decode_as(proto)
local registered_port = 0

function proto.prefs_changed()
    local port = proto.prefs.udp_port
    if port > 65535 then port = 0 end
    if port == registered_port then return end
    if registered_port ~= 0 then udp_table:remove(registered_port, proto) end
    if port ~= 0 then udp_table:add(port, proto) end
    registered_port = port
end
