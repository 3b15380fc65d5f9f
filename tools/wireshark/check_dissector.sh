#!/usr/bin/env bash
# Checks of the Wireshark dissector (mspudp.lua) with tshark. ctest runs
#
#   env TSHARK=... LUA=... MAKE_TEST_CAPTURE=... MSPUDP=... WORK=dir check_dissector.sh MODE
#
# known       make_test_capture's datagrams through the port preference: every
#             field of every frame (all mspudp.* fields, Info, expert messages,
#             the made-up IP/UDP headers) equals what the generator wrote
# decode_as   the same through Decode As (-d udp.port==N,mspudp), no preference
# installed   the same as known with a copy of the script installed as a personal
#             plugin too: the -X lua_script: command still loads
# mutated     every known datagram cut and bit-flipped, random ones, and the
#             known capture cut short by a snap length: no Lua error, no error
#             of the dissector's own, nothing thrown out of it
# demo        a small `mspudp demo --sbc --capture`: every datagram is MSP UDP
#             without any expert info, and the counts agree with the summary
set -u

MODE=${1:?mode}
: "${WORK:?WORK is not set}"
# A port no real socket uses here: the known capture's headers are made up.
PORT=47000

fail() {
    echo "FAIL ($MODE): $*" >&2
    exit 1
}

rm -rf "$WORK"
mkdir -p "$WORK" || fail "cannot create $WORK"
cd "$WORK" || fail "cannot enter $WORK"

# tshark must see this script only: no personal preferences or plugins (an
# installed copy of the dissector would be registered twice).
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config"
mkdir -p "$HOME"

# tshark as root warns on standard error; everything else there is a fault.
check_stderr() {
    local extra
    extra=$(grep -v -e '^Running as user "root"' -e '^$' "$1")
    [ -z "$extra" ] || fail "tshark wrote to standard error:
$extra"
}

ts() {
    "$TSHARK" -n -X lua_script:"$LUA" "$@" 2>>tshark.err
}

setup_tshark() {
    : "${TSHARK:?}" "${LUA:?}"
    if "$TSHARK" -G protocols 2>/dev/null | awk -F'\t' '$3 == "mspudp"' | grep -q .; then
        fail "tshark already has an mspudp dissector (installed in a global plugin folder?); remove it to test $LUA"
    fi
    : >tshark.err
}

# Every field the dissector registers (tshark -G fields), expert fields included.
dissector_fields() {
    "$TSHARK" -G fields -X lua_script:"$LUA" 2>>tshark.err | awk -F'\t' '$1 == "F" && $5 == "mspudp" { print $3 }' |
        LC_ALL=C sort
}

# Runs tshark over a capture with the given options and prints one line per
# non-empty field value: frame<TAB>field<TAB>value, sorted.
field_values() {
    local capture=$1
    shift
    local fields=(_ws.col.Protocol _ws.col.Info _ws.expert.message _ws.lua.error
        ip.src ip.dst ipv6.src ipv6.dst udp.srcport udp.dstport udp.length udp.checksum.status ip.checksum.status)
    local f
    while read -r f; do fields+=("$f"); done < <(dissector_fields)
    [ "${#fields[@]}" -gt 40 ] || fail "tshark lists too few mspudp fields: is the script loaded?"
    local args=(-e frame.number)
    for f in "${fields[@]}"; do args+=(-e "$f"); done
    ts -r "$capture" -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE "$@" -T fields -E header=y "${args[@]}" >table.tsv ||
        fail "tshark failed on $capture"
    awk -F'\t' 'NR == 1 { for (i = 1; i <= NF; ++i) name[i] = $i; next }
                { for (i = 2; i <= NF; ++i) if ($i != "") print $1 "\t" name[i] "\t" $i }' table.tsv |
        LC_ALL=C sort -t "$(printf '\t')" -k1,1n -k2,2
}

check_known() {
    setup_tshark
    if [ "${INSTALLED:-0}" = 1 ]; then
        # The dissector installed as a personal plugin as well: the documented
        # -X lua_script: command must still load, and decode as before.
        mkdir -p "$HOME/.local/lib/wireshark/plugins"
        cp "$LUA" "$HOME/.local/lib/wireshark/plugins/mspudp.lua"
    fi
    "$MAKE_TEST_CAPTURE" "$PORT" known.pcap expected.tsv >/dev/null || fail "make_test_capture failed"
    LC_ALL=C sort -t "$(printf '\t')" -k1,1n -k2,2 expected.tsv >expected.sorted
    field_values known.pcap "$@" >decoded.sorted
    check_stderr tshark.err
    if ! diff -u expected.sorted decoded.sorted >fields.diff; then
        cat fields.diff >&2
        fail "decoded fields differ from what make_test_capture wrote (- expected, + decoded; see $WORK)"
    fi
    local frames
    frames=$(cut -f1 expected.sorted | sort -u | wc -l)
    echo "$frames frames, $(wc -l <expected.sorted) field values, all as expected"
}

# No Lua error, no error of the dissector's own, no exception out of it
# ("[Malformed Packet: MSPUDP]" is what an out-of-bounds read would leave).
check_clean_tree() {
    local capture=$1
    shift
    ts -r "$capture" "$@" -V >tree.txt || fail "tshark -V failed on $capture"
    check_stderr tshark.err
    ! grep -n -m 5 -e 'Lua Error' -e 'Dissector error' -e 'Malformed Packet' tree.txt >&2 ||
        fail "$capture: a Lua error, a dissector error or an exception (lines above)"
    local frames mspudp
    frames=$(ts -r "$capture" "$@" -T fields -e frame.number | wc -l)
    mspudp=$(ts -r "$capture" "$@" -T fields -e _ws.col.Protocol | grep -c '^MSPUDP$')
    [ "$frames" -gt 0 ] && [ "$frames" -eq "$mspudp" ] || fail "$capture: $mspudp of $frames frames dissected as MSPUDP"
    echo "$capture: $frames frames, no Lua error"
}

check_mutated() {
    setup_tshark
    "$MAKE_TEST_CAPTURE" "$PORT" known.pcap expected.tsv mutated.pcap >/dev/null || fail "make_test_capture failed"
    check_clean_tree mutated.pcap -o mspudp.udp_port:$PORT
    local editcap
    editcap=$(dirname "$TSHARK")/editcap
    [ -x "$editcap" ] || editcap=$(command -v editcap || true)
    if [ -n "$editcap" ]; then
        # 40 bytes: the IP and UDP headers and 12 (IPv4) or none (IPv6) of the datagram.
        for snap in 40 36 29; do
            "$editcap" -s "$snap" known.pcap "cut$snap.pcap" || fail "editcap failed"
            ts -r "cut$snap.pcap" -o mspudp.udp_port:$PORT -V >tree.txt || fail "tshark failed"
            ! grep -n -m 5 -e 'Lua Error' -e 'Dissector error' tree.txt >&2 || fail "cut$snap.pcap: a Lua or dissector error"
            check_stderr tshark.err
        done
        echo "captures cut at 40, 36 and 29 bytes: no Lua error"
    else
        echo "editcap not found: cut captures not checked"
    fi
}

json_number() {
    grep -o "\"$1\":[0-9]*" demo.json | head -n 1 | cut -d: -f2
}

check_demo() {
    setup_tshark
    local users=3 packets=20
    "$MSPUDP" demo --users $users --packets $packets --size 64 --sbc --json --quiet --capture demo.pcap \
        >demo.json 2>demo.err || fail "mspudp demo failed: $(cat demo.json demo.err)"
    # The first datagram is a binding request to the server.
    local port
    port=$("$TSHARK" -n -r demo.pcap -c 1 -T fields -e udp.dstport 2>/dev/null)
    [ -n "$port" ] || fail "no datagram in demo.pcap"
    check_clean_tree demo.pcap -o mspudp.udp_port:"$port"
    ts -r demo.pcap -o mspudp.udp_port:"$port" -T fields -E separator=/t -e udp.srcport -e mspudp.type \
        -e _ws.expert.message -e mspudp.sbc.nat_ip -e mspudp.data.cipher_hint >demo.tsv || fail "tshark failed"
    check_stderr tshark.err
    local counts
    counts=$(awk -F'\t' -v port="$port" '
        { n++ }
        $3 != "" { experts++ }
        $2 == 1 { req++; if ($4 == "192.0.2.7") sbc++ }
        $2 == 2 { rsp++ }
        $2 == 3 { ka++ }
        $2 >= 32 && $1 != port { data_in++; if ($5 ~ /^AES-256-GCM/) gcm++ }
        $2 >= 32 && $1 == port { data_out++; if ($5 ~ /^AES-256-GCM/) gcm++ }
        END { printf "%d %d %d %d %d %d %d %d %d", n, experts, req, sbc, rsp, ka, data_in, data_out, gcm }' demo.tsv)
    local n experts req sbc rsp ka data_in data_out gcm
    read -r n experts req sbc rsp ka data_in data_out gcm <<<"$counts"
    echo "demo.pcap: $n datagrams: $req Binding_Req ($sbc in the SBC frame), $rsp Binding_Rsp, $ka Keep_Alive," \
        "$data_in data in, $data_out data out ($gcm GCM)"
    local sent expected delivered bind_sent rsp_received
    sent=$(json_number sent)
    expected=$(json_number expected)
    delivered=$(json_number delivered)
    bind_sent=$(json_number binding_requests_sent)
    rsp_received=$(json_number binding_responses_received)
    if [ "$experts" -ne 0 ]; then
        # Which messages, how often: a failure that is rare must say what it saw.
        awk -F'\t' '$3 != "" { print $3 }' demo.tsv | sort | uniq -c | head -n 10
        fail "$experts datagrams of the demo have expert info"
    fi
    [ "$req" -eq "$bind_sent" ] || fail "$req Binding_Req captured, the clients sent $bind_sent"
    [ "$sbc" -eq "$req" ] || fail "$sbc of $req Binding_Req came in the SBC frame with NAT 192.0.2.7"
    [ "$rsp" -eq "$rsp_received" ] && [ "$rsp" -eq "$users" ] ||
        fail "$rsp Binding_Rsp captured, the clients received $rsp_received, $users users"
    [ "$data_in" -eq "$sent" ] && [ "$sent" -eq "$packets" ] || fail "$data_in data packets in, the demo sent $sent"
    [ "$data_out" -eq "$expected" ] && [ "$delivered" -eq "$expected" ] ||
        fail "$data_out data packets relayed, $expected expected, $delivered delivered"
    [ "$gcm" -eq $((data_in + data_out)) ] || fail "$gcm of $((data_in + data_out)) data packets have the GCM layout"
    [ "$n" -eq $((req + rsp + ka + data_in + data_out)) ] || fail "datagrams of no known type in demo.pcap"
}

case "$MODE" in
known) check_known -o mspudp.udp_port:$PORT ;;
decode_as) check_known -d "udp.port==$PORT,mspudp" ;;
installed) INSTALLED=1 check_known -o mspudp.udp_port:$PORT ;;
mutated) check_mutated ;;
demo) check_demo ;;
*) fail "unknown mode $MODE" ;;
esac
echo "PASS ($MODE)"
