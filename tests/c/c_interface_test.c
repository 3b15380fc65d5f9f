/*
 * The C interface (mspudp.h) end to end, as a C program uses it: two users
 * of one conference on one socket, bound to a relay server, exchange
 * AES-256-GCM and AES-256-CBC data through it; the listener, the local
 * port's state, the counters, a move to another local port, the detaches
 * and the destroys; and a table of misuse with the status each must give.
 *
 *   c_interface_test SERVER_IP SERVER_PORT
 *
 * SERVER_IP and SERVER_PORT are a running `mspudp server`'s. Exit status 0
 * when every check held, 1 when one failed, 2 for bad arguments.
 *
 * It calls no C library function (c_platform.h says why), so it formats its
 * own numbers, without floating point and without 64-bit division (a 32-bit
 * build would call the runtime's helper for it), and keeps its stack frames
 * small (the large buffers are static).
 */
#include <stddef.h>
#include <stdint.h>

#include "mspudp.h"
#include "c_platform.h"

/* The longest wait for one step: the relay is on loopback, but a loaded
 * machine running the sanitizer or wine builds is slow. */
#define STEP_MS 8000u

/* ---------------------------------------------------------------------- */
/* Text out */

typedef struct text_line {
    /* put_char fills at most 399 of these 400 bytes, so the newline that emit adds has a place
       even on a line that was cut short. */
    char text[400];
    size_t len;
} text_line;

/* Characters past the 399th are dropped without a sign, so an overlong row is printed shortened
   and the buffer is never overrun. */
static void put_char(text_line* line, char c) {
    if (line->len < sizeof(line->text) - 1) line->text[line->len++] = c;
}

/* A null pointer is printed as "(null)", so a row can show a null string that the library returned
   and the run goes on to its remaining checks. */
static void put(text_line* line, const char* text) {
    if (text == NULL) text = "(null)";
    while (*text != '\0') put_char(line, *text++);
}

/* From 10^19 down to 10^0, one entry for each digit a 64-bit value can have. The largest value,
   18446744073709551615, has 20 digits, so put_u64 needs no entry above the first. */
static const uint64_t powers_of_ten[20] = {10000000000000000000ull,
                                           1000000000000000000ull,
                                           100000000000000000ull,
                                           10000000000000000ull,
                                           1000000000000000ull,
                                           100000000000000ull,
                                           10000000000000ull,
                                           1000000000000ull,
                                           100000000000ull,
                                           10000000000ull,
                                           1000000000ull,
                                           100000000ull,
                                           10000000ull,
                                           1000000ull,
                                           100000ull,
                                           10000ull,
                                           1000ull,
                                           100ull,
                                           10ull,
                                           1ull};

/* Digit by digit through subtraction: no division at all. */
static void put_u64(text_line* line, uint64_t value) {
    /* Set once a digit has been printed, so that leading zeros are skipped and inner ones kept.
       For 1005 the first 16 entries print nothing, then 1000, 100, 10 and 1 give "1", "0", "0" and
       "5". The last entry prints whatever its digit is, so 0 comes out as "0". */
    int started = 0;
    for (size_t i = 0; i < 20; ++i) {
        char digit = '0';
        /* At most nine rounds for each entry, because the entry before left a value below ten
           times this one. The digit therefore stays within '0' to '9'. */
        while (value >= powers_of_ten[i]) {
            value -= powers_of_ten[i];
            ++digit;
        }
        if (digit != '0' || started || i == 19) {
            put_char(line, digit);
            started = 1;
        }
    }
}

static void put_int(text_line* line, int64_t value) {
    if (value < 0) {
        put_char(line, '-');
        /* The negation is done in unsigned arithmetic, where it is defined for every value.
           Negating INT64_MIN as a signed number would overflow. For -10 the cast gives 2^64 - 10,
           and 0 minus that wraps round to 10. */
        put_u64(line, (uint64_t)0 - (uint64_t)value);
    } else {
        put_u64(line, (uint64_t)value);
    }
}

/* Writes the name and the number together, as in "MSPUDP_OK (0)", because several numbers share
   the name MSPUDP_ERR_UNKNOWN and the name alone would not tell them apart. */
static void put_status(text_line* line, int status) {
    put(line, mspudp_status_text(status));
    put(line, " (");
    put_int(line, status);
    put(line, ")");
}

/* Ends the line in the byte that put_char keeps free, writes it with one call and empties the
   buffer, so the same text_line can be filled again. */
static void emit(text_line* line) {
    line->text[line->len++] = '\n';
    c_platform_write(line->text, line->len);
    line->len = 0;
}

static void say(const char* text) {
    text_line line;
    line.len = 0;
    put(&line, text);
    emit(&line);
}

/* ---------------------------------------------------------------------- */
/* Bytes and text, without the C library */

static size_t text_len(const char* text) {
    size_t n = 0;
    while (text[n] != '\0') ++n;
    return n;
}

static int text_eq(const char* a, const char* b) {
    /* Two null pointers count as equal, and null differs from any text, the empty one included. */
    if (a == NULL || b == NULL) return a == b;
    while (*a != '\0' && *a == *b) ++a, ++b;
    /* The loop stops at the first difference or at the end of a. The texts are equal only if both
       ended there: for "ab" and "abc" it compares '\0' with 'c' and gives 0. */
    return *a == *b;
}

static int bytes_eq(const uint8_t* a, const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return 0;
    return 1;
}

static void fill(void* to, size_t n, uint8_t byte) {
    uint8_t* p = (uint8_t*)to;
    for (size_t i = 0; i < n; ++i) p[i] = byte;
}

/* Used to prove that a call left memory alone. The caller fills a struct with a marker byte first,
   and any other byte found afterwards was written by the call. */
static int all_bytes(const void* from, size_t n, uint8_t byte) {
    const uint8_t* p = (const uint8_t*)from;
    for (size_t i = 0; i < n; ++i)
        if (p[i] != byte) return 0;
    return 1;
}

/* ---------------------------------------------------------------------- */
/* Checks: each prints its name, and what it expected when it fails */

static unsigned g_passed;
/* The run's exit status depends on this count: c_test_main returns 0 only when it is still zero
   and at least one check passed. */
static unsigned g_failed;

/* The one place where checks are counted. Each row must come through here exactly once, or the
   totals printed at the end no longer match the rows above them. */
static void verdict(text_line* line, int ok) {
    if (ok)
        ++g_passed;
    else
        ++g_failed;
    emit(line);
}

/* Empties the line before writing, so callers may pass a text_line whose len was never set. The
   row stays open for details until verdict prints it. */
static void start(text_line* line, int ok, const char* name) {
    line->len = 0;
    put(line, ok ? "ok    " : "FAIL  ");
    put(line, name);
}

/* Returns whether the check held, so a caller can leave out steps that need the call to have
   succeeded. A passing row names the status, a failing one gives both statuses with their numbers. */
static int expect_status(const char* name, int expected, int got) {
    text_line line;
    start(&line, got == expected, name);
    put(&line, ": ");
    if (got == expected) {
        put(&line, mspudp_status_text(got));
    } else {
        put(&line, "expected ");
        put_status(&line, expected);
        put(&line, ", got ");
        put_status(&line, got);
    }
    verdict(&line, got == expected);
    return got == expected;
}

static int expect(const char* name, int ok) {
    text_line line;
    start(&line, ok, name);
    verdict(&line, ok);
    return ok;
}

/* The value found is printed in passing rows as well, so that the log of a good run shows the
   actual numbers. */
static int expect_u64(const char* name, uint64_t expected, uint64_t got) {
    text_line line;
    start(&line, got == expected, name);
    put(&line, ": ");
    if (got != expected) {
        put(&line, "expected ");
        put_u64(&line, expected);
        put(&line, ", got ");
    }
    put_u64(&line, got);
    verdict(&line, got == expected);
    return got == expected;
}

/* Null is a legal argument on either side: text_eq compares it and put prints it as "(null)". */
static int expect_text(const char* name, const char* expected, const char* got) {
    int ok = text_eq(expected, got);
    text_line line;
    start(&line, ok, name);
    put(&line, ": \"");
    put(&line, got);
    put(&line, "\"");
    if (!ok) {
        put(&line, ", expected \"");
        put(&line, expected);
        put(&line, "\"");
    }
    verdict(&line, ok);
    return ok;
}

/* ---------------------------------------------------------------------- */
/* What the callbacks heard */

enum { USER_A, USER_B, USER_C, USER_D, USER_COUNT };

/* Who a user is, and everything the callbacks heard about it. Its address is the user_data of its
   callbacks, so it must stay in place for as long as the user is attached; the records used that
   way are in the static g. */
typedef struct test_user {
    const char* name;
    uint32_t conf_id;
    uint32_t node_id;
    uint32_t site_num;
    uint32_t user_context;
    /* Zero until the attach call writes it, and user_of_tag relies on that. It keeps its value
       after a detach, so that the test can show that the old tag is refused. */
    uint16_t tag;
    /* its callbacks */
    uint32_t bound_calls;
    uint32_t bound_wrong; /* on_bound with another tag or site */
    uint32_t error_calls;
    uint16_t error_tag;
    uint32_t error_site;
    /* The three error fields hold the latest call only. They start as zeros, the very values that
       the reset check expects, so error_calls has to be awaited before they mean anything. */
    uint32_t error_reason;
    uint32_t data_calls;
    uint16_t data_tag;
    uint32_t data_site;
    uint32_t data_context;
    uint8_t data_channel;
    uint8_t data_type;
    /* The length as reported, even when it is larger than the data array, so that a wrong length
       fails the check and is not hidden by the cut copy. */
    uint32_t data_len;
    uint8_t data[MSPUDP_MAX_DATA_LEN];
    /* the listener, for this user's tag */
    uint32_t binding_state;
    /* The state field keeps only the newest state. These counts keep the passing ones, so that a
       user which went from bound to reset and back to bound can be told from one that never moved. */
    uint32_t binding_bound;
    uint32_t binding_reset;
    uint32_t binding_wrong; /* another site, or a state of no MSPUDP_STATE_* */
    uint32_t decrypt_failures;
} test_user;

/* All state that the callbacks and the checks share, zeroed at start. Plain integers are enough,
   because the callbacks are expected only inside mspudp_engine_run on this thread, and the socket
   on the threaded engine is given no callbacks. */
static struct {
    mspudp_engine* engine;
    mspudp_socket* socket;
    int pumping;                /* inside mspudp_engine_run() on this thread */
    uint32_t calls_outside_run; /* callbacks that came at any other time */
    uint32_t callbacks;         /* every callback */
    int alg;                    /* what get_alg answers */
    /* Set before the nested call is made, so the attempt happens once in the whole run, in the
       first on_bound. The status it got is judged later, in attach_and_bind. */
    int nested_run_tried;
    int nested_run_status;
    test_user users[USER_COUNT];
    uint32_t port_opened;
    uint16_t opened_port;
    char opened_ip[64];
    uint32_t port_failed;
    uint32_t port_closed;
    uint32_t closed_reason;
    uint32_t foreign_events; /* listener events for a tag of no test user */
    /* Raised by send_one for each packet that arrived, and compared for equality with the socket's
       deliveries counter. A packet sent by other means must either stay undelivered or be added
       here. */
    uint32_t expected_deliveries;
    /* Raised by refused_send for each refusal on the main socket, and compared for equality with
       send_refused. A refused send that names no socket has no counter to appear in and stays out. */
    uint32_t expected_refusals;
} g;

/* Made-up key material of this test; never printed. */
static const uint8_t test_key[32] = {0x5a, 0x11, 0xc3, 0x7e, 0x02, 0x9d, 0x44, 0xb8, 0x61, 0x0f, 0xe7,
                                     0x3a, 0x95, 0x28, 0xdc, 0x70, 0x1b, 0x86, 0x4f, 0xa2, 0x39, 0xe0,
                                     0x57, 0xcb, 0x0d, 0x72, 0x98, 0x2e, 0xb4, 0x63, 0xf1, 0x06};
static const uint8_t test_iv[12] = {0x21, 0x43, 0x65, 0x87, 0xa9, 0xcb, 0xed, 0x0f, 0x12, 0x34, 0x56, 0x78};
static const char test_cbc_iv[] = "cbc iv~0123456 !"; /* 16 characters, 0x20 and 0x7E among them */

/* Each callback goes through here, the getters for key, algorithm and IV included. That lets
   check_destroy prove two things: no callback ran outside mspudp_engine_run, and none came after
   the socket was destroyed. */
static void note_call(void) {
    ++g.callbacks;
    if (!g.pumping) ++g.calls_outside_run;
}

static test_user* user_of_tag(uint16_t tag) {
    /* Users that are not attached yet all have tag 0, so a zero tag has to be passed over. Without
       that, an event for tag 0 would be booked to the first unattached user. */
    for (size_t i = 0; i < USER_COUNT; ++i)
        if (g.users[i].tag != 0 && g.users[i].tag == tag) return &g.users[i];
    return NULL;
}

static void MSPUDP_CALL on_data(void* user_data, uint16_t local_tag, uint32_t site_num, uint32_t user_context,
                                uint8_t channel_id, uint8_t data_type, const uint8_t* data, uint32_t data_len) {
    test_user* user = (test_user*)user_data;
    note_call();
    ++user->data_calls;
    user->data_tag = local_tag;
    user->data_site = site_num;
    user->data_context = user_context;
    user->data_channel = channel_id;
    user->data_type = data_type;
    user->data_len = data_len;
    /* Copied here because send_one compares the bytes after the pump has returned. The second
       condition keeps the copy inside the array whatever length was reported. */
    for (uint32_t i = 0; i < data_len && i < MSPUDP_MAX_DATA_LEN; ++i) user->data[i] = data[i];
}

static void MSPUDP_CALL on_bound(void* user_data, uint16_t local_tag, uint32_t site_num) {
    test_user* user = (test_user*)user_data;
    note_call();
    ++user->bound_calls;
    /* This needs the user's tag to be in place already. It is, since the attach call writes it
       before any later pump can run this callback. */
    if (local_tag != user->tag || site_num != user->site_num) ++user->bound_wrong;
    if (!g.nested_run_tried) {
        g.nested_run_tried = 1;
        /* mspudp_engine_run is not to be entered from one of its own callbacks, and
           MSPUDP_ERR_BUSY is the status expected. Only the status is stored here, as the row is
           printed with the other binding checks. */
        g.nested_run_status = mspudp_engine_run(g.engine, 0);
    }
}

static void MSPUDP_CALL on_error(void* user_data, uint16_t local_tag, uint32_t site_num, uint32_t reason) {
    test_user* user = (test_user*)user_data;
    note_call();
    ++user->error_calls;
    user->error_tag = local_tag;
    user->error_site = site_num;
    user->error_reason = reason;
}

/* Hands out a pointer to a static array, so the key remains readable after the callback has
   returned. */
static const uint8_t* MSPUDP_CALL get_key(void* user_data, uint32_t conf_id) {
    (void)user_data;
    (void)conf_id;
    note_call();
    return test_key;
}

static int MSPUDP_CALL get_alg(void* user_data, uint32_t conf_id) {
    (void)user_data;
    (void)conf_id;
    note_call();
    /* send_one sets this to the algorithm of the packet it is about to send. Sender and receiver
       belong to one conference, so both sides then name the same one. */
    return g.alg;
}

static const uint8_t* MSPUDP_CALL get_iv(void* user_data, uint32_t conf_id) {
    (void)user_data;
    (void)conf_id;
    note_call();
    return test_iv;
}

static void MSPUDP_CALL on_port_opened(void* user_data, const char* local_ip, uint16_t local_port) {
    (void)user_data;
    note_call();
    ++g.port_opened;
    g.opened_port = local_port;
    size_t i = 0;
    for (; local_ip != NULL && local_ip[i] != '\0' && i < sizeof(g.opened_ip) - 1; ++i) g.opened_ip[i] = local_ip[i];
    g.opened_ip[i] = '\0';
}

static void MSPUDP_CALL on_port_failed(void* user_data, const char* local_ip, uint16_t local_port, int error,
                                       const char* error_text) {
    (void)user_data;
    (void)local_ip;
    (void)local_port;
    (void)error;
    (void)error_text;
    note_call();
    /* Only counted, as no open of the port is expected to fail; check_listener_and_state wants
       zero here. */
    ++g.port_failed;
}

static void MSPUDP_CALL on_port_closed(void* user_data, uint32_t reason) {
    (void)user_data;
    note_call();
    ++g.port_closed;
    g.closed_reason = reason;
}

static void MSPUDP_CALL on_user_binding(void* user_data, uint16_t local_tag, uint32_t site_num, uint32_t state) {
    (void)user_data;
    note_call();
    /* The listener serves the whole socket and has no user_data of its own per user, so the record
       is looked up by tag. An event for an unknown tag is counted apart, and attach_and_bind
       requires that count to be zero. */
    test_user* user = user_of_tag(local_tag);
    if (user == NULL) {
        ++g.foreign_events;
        return;
    }
    user->binding_state = state;
    if (state == MSPUDP_STATE_BOUND) ++user->binding_bound;
    if (state == MSPUDP_STATE_UNBOUND_RESET) ++user->binding_reset;
    /* Treats the known states as one unbroken range from MSPUDP_STATE_BOUND to MSPUDP_STATE_MOVED.
       A state numbered outside it would be counted as wrong until this condition is widened. */
    if (site_num != user->site_num || state < MSPUDP_STATE_BOUND || state > MSPUDP_STATE_MOVED) ++user->binding_wrong;
}

static void MSPUDP_CALL on_decrypt_failures(void* user_data, uint16_t local_tag, uint32_t site_num, uint32_t count) {
    (void)user_data;
    (void)site_num;
    note_call();
    test_user* user = user_of_tag(local_tag);
    if (user == NULL)
        ++g.foreign_events;
    else
        user->decrypt_failures += count;
}

/* ---------------------------------------------------------------------- */
/* Pumping, and waiting for a condition with a deadline */

static int pump(int timeout_ms) {
    /* Must surround the engine call closely: note_call takes any callback that comes while this is
       0 as one outside the run. */
    g.pumping = 1;
    int status = mspudp_engine_run(g.engine, timeout_ms);
    g.pumping = 0;
    /* Only a failure makes a row. The waiting loops call this many times, and a row for each
       success would bury the log and swell the number of passed checks. */
    if (status != MSPUDP_OK) expect_status("mspudp_engine_run", MSPUDP_OK, status);
    return status == MSPUDP_OK;
}

/* Pumps until *counter reaches at_least, or fails the check when STEP_MS pass first. */
static int wait_count(const char* what, const uint32_t* counter, uint32_t at_least) {
    uint64_t deadline = c_platform_now_ms() + STEP_MS;
    /* The counter is looked at before the first pump, so an event that has already come costs no
       waiting. The slices of 10 ms keep the deadline check frequent, and a pump that fails ends
       the loop early. */
    while (*counter < at_least && c_platform_now_ms() < deadline)
        if (!pump(10)) break;
    /* Looked at again because the last pump may have brought the event just as the deadline
       passed. That still counts as success. */
    if (*counter >= at_least) return expect(what, 1);
    text_line line;
    start(&line, 0, what);
    put(&line, ": still ");
    put_u64(&line, *counter);
    put(&line, " of ");
    put_u64(&line, at_least);
    put(&line, " after ");
    put_u64(&line, STEP_MS);
    put(&line, " ms");
    verdict(&line, 0);
    return 0;
}

/* A counter of mspudp_socket_stats or mspudp_user_stats that must come
 * within [least, most]. */
typedef struct counter_rule {
    /* Filled with the field's own spelling by the macros below, so a row names the counter exactly
       as the struct does. */
    const char* name;
    size_t offset;
    /* Both limits are included. Equal limits demand an exact value, and a most of ANY leaves the
       upper side open. */
    uint64_t least;
    uint64_t most;
} counter_rule;

/* The largest value a counter can hold, so comparing with it never fails. wait_counters also
   recognises it and leaves "at most" out of the row. */
#define ANY UINT64_MAX
/* Keeps name and offset in step by taking both from one field. The field has to be 64 bits wide,
   since counter_at reads it as uint64_t. */
#define SOCKET_RULE(field, least, most) \
    { #field, offsetof(mspudp_socket_stats, field), (least), (most) }
#define USER_RULE(field, least, most) \
    { #field, offsetof(mspudp_user_stats, field), (least), (most) }

/* Reads eight bytes at the offset and so fits only the 64-bit counters. The version and the number
   of users are checked by name elsewhere, not through rules. */
static uint64_t counter_at(const void* stats, size_t offset) {
    return *(const uint64_t*)(const void*)((const char*)stats + offset);
}

/* Counts silently, so that wait_counters can try again and again and print its rows once, from the
   final reading. */
static size_t unmet_rules(const void* stats, const counter_rule* rules, size_t n) {
    size_t unmet = 0;
    for (size_t i = 0; i < n; ++i) {
        uint64_t v = counter_at(stats, rules[i].offset);
        if (v < rules[i].least || v > rules[i].most) ++unmet;
    }
    return unmet;
}

/* These keep the last reading after wait_counters returns. Callers use that to check version and
   users from the very snapshot whose rules were just printed, so nothing else may read into them
   in between. */
static mspudp_socket_stats g_socket_stats;
static mspudp_user_stats g_user_stats;

/* Reads the socket's counters (tag 0) or a user's into g_socket_stats or
 * g_user_stats, pumping until every rule holds (a counter is written by the
 * thread that owns its event, so it may trail what the callbacks told), then
 * prints a row per rule. */
static int wait_counters(const char* what, mspudp_socket* socket, uint16_t tag, const counter_rule* rules, size_t n) {
    uint64_t deadline = c_platform_now_ms() + STEP_MS;
    void* stats = tag == 0 ? (void*)&g_socket_stats : (void*)&g_user_stats;
    int status;
    for (;;) {
        if (tag == 0) {
            /* The size is set again before each call, because check_partial_fills leaves a short
               or marked one in these same structs. */
            g_socket_stats.struct_size = sizeof(g_socket_stats);
            status = mspudp_socket_get_stats(socket, &g_socket_stats);
        } else {
            g_user_stats.struct_size = sizeof(g_user_stats);
            status = mspudp_socket_get_user_stats(socket, tag, &g_user_stats);
        }
        /* An error status cannot improve by waiting, so it ends the loop at once. A counter that
           has gone past its upper limit does not come back, yet it is reported only when the time
           is up. */
        if (status != MSPUDP_OK || unmet_rules(stats, rules, n) == 0 || c_platform_now_ms() >= deadline) break;
        /* This pumps the main engine even when the socket belongs to another one. For the socket
           on the threaded engine it serves simply as a wait of up to 10 ms. */
        if (!pump(10)) break;
    }
    if (!expect_status(what, MSPUDP_OK, status)) return 0;
    int all = 1;
    /* Goes through all the rules even after one has failed, so a single run shows each counter
       that is off. */
    for (size_t i = 0; i < n; ++i) {
        uint64_t v = counter_at(stats, rules[i].offset);
        int ok = v >= rules[i].least && v <= rules[i].most;
        text_line line;
        start(&line, ok, what);
        put(&line, ": ");
        put(&line, rules[i].name);
        put(&line, " ");
        put_u64(&line, v);
        if (!ok) {
            put(&line, ", expected ");
            if (rules[i].least == rules[i].most) {
                put_u64(&line, rules[i].least);
            } else {
                put(&line, "at least ");
                put_u64(&line, rules[i].least);
                if (rules[i].most != ANY) {
                    put(&line, " and at most ");
                    put_u64(&line, rules[i].most);
                }
            }
        }
        verdict(&line, ok);
        all = all && ok;
    }
    return all;
}

static int read_socket_stats(mspudp_socket_stats* stats) {
    /* Zeroed first, so that a field the call does not fill reads as 0 and not as leftover stack
       bytes. struct_size has to be set after this, as the call takes it as the length it may
       write. */
    fill(stats, sizeof(*stats), 0);
    stats->struct_size = sizeof(*stats);
    return mspudp_socket_get_stats(g.socket, stats) == MSPUDP_OK;
}

static int read_user_stats(uint16_t tag, mspudp_user_stats* stats) {
    fill(stats, sizeof(*stats), 0);
    stats->struct_size = sizeof(*stats);
    return mspudp_socket_get_user_stats(g.socket, tag, stats) == MSPUDP_OK;
}

static int read_state(mspudp_socket_state* state) {
    fill(state, sizeof(*state), 0);
    state->struct_size = sizeof(*state);
    return mspudp_socket_get_state(g.socket, state) == MSPUDP_OK;
}

/* ---------------------------------------------------------------------- */
/* Sending and receiving */

static uint8_t g_payload[MSPUDP_MAX_DATA_LEN];

static void make_payload(uint16_t len, uint8_t seed) {
    /* The last term keeps the pattern from repeating every 256 bytes. With seed 0, byte 0 is 0 and
       byte 256 is 1792 + 1, which is 1 after the cast, so data shifted by exactly 256 bytes is
       noticed. */
    for (uint16_t i = 0; i < len; ++i) g_payload[i] = (uint8_t)(seed + i * 7u + (i >> 8));
}

/* One packet from one user to the other through the relay: it must arrive
 * once, unchanged, with the receiver's tag, site and context and the
 * sender's channel and data type, and not come back to the sender. */
static int send_one(const char* what, int alg, size_t from, size_t to, uint8_t channel, uint8_t type, uint16_t len) {
    test_user* sender = &g.users[from];
    test_user* receiver = &g.users[to];
    /* Both counts are taken before the send, since the later checks ask for exactly one more at
       the receiver and none at the sender. */
    uint32_t sender_before = sender->data_calls;
    uint32_t receiver_before = receiver->data_calls;
    /* The seed differs between packets, so old content is not mistaken for new. For channel 255,
       type 223 and 1429 bytes it is 255 ^ 223 ^ 1429 = 1461, cut to 181. */
    make_payload(len, (uint8_t)(channel ^ type ^ len));
    /* Has to be set before the packet leaves, so that any get_alg call made while it is being
       delivered already answers with the algorithm it was encrypted with. */
    g.alg = alg;
    if (!expect_status(what, MSPUDP_OK,
                       mspudp_socket_send(g.socket, sender->tag, channel, type, g_payload, len, alg,
                                          alg == MSPUDP_ALG_AES_256_GCM ? test_iv : NULL, test_key)))
        return 0;
    text_line arrived;
    arrived.len = 0;
    put(&arrived, "  delivered to ");
    put(&arrived, receiver->name);
    /* Makes the buffer a C string, because it is passed on as the name of a check. The terminator
       counts in len, so nothing may be appended after it. */
    put_char(&arrived, '\0');
    if (!wait_count(arrived.text, &receiver->data_calls, receiver_before + 1)) return 0;
    /* Counted only once the packet has arrived. After a lost one the expected number still agrees
       with what the socket delivered. */
    ++g.expected_deliveries;
    /* The results are joined with &= and not &&, so each comparison runs and prints its row even
       when an earlier one failed. */
    int ok = 1;
    ok &= expect_u64("  one delivery", receiver_before + 1, receiver->data_calls);
    ok &= expect_u64("  nothing back to the sender", sender_before, sender->data_calls);
    ok &= expect_u64("  the receiver's tag", receiver->tag, receiver->data_tag);
    ok &= expect_u64("  the receiver's site_num", receiver->site_num, receiver->data_site);
    ok &= expect_u64("  the receiver's user_context", receiver->user_context, receiver->data_context);
    ok &= expect_u64("  channel", channel, receiver->data_channel);
    ok &= expect_u64("  data type", type, receiver->data_type);
    ok &= expect_u64("  length", len, receiver->data_len);
    /* The length is compared first. When it differs the bytes are not looked at, as the rest of
       the data array may still hold an earlier packet. */
    ok &= expect("  bytes", receiver->data_len == len && bytes_eq(receiver->data, g_payload, len));
    return ok;
}

/* ---------------------------------------------------------------------- */
/* What needs no socket: names, version, environment, trace levels */

static void check_names(void) {
    /* The order matters to the loop over pairs further down: the ten known statuses must stay at
       indexes 0 to 9, with an unknown one directly after them. */
    static const struct {
        int status;
        const char* name;
    } names[] = {
        {MSPUDP_OK, "MSPUDP_OK"},
        {MSPUDP_ERR_INVALID, "MSPUDP_ERR_INVALID"},
        {MSPUDP_ERR_NO_MEMORY, "MSPUDP_ERR_NO_MEMORY"},
        {MSPUDP_ERR_NOT_FOUND, "MSPUDP_ERR_NOT_FOUND"},
        {MSPUDP_ERR_EXISTS, "MSPUDP_ERR_EXISTS"},
        {MSPUDP_ERR_FULL, "MSPUDP_ERR_FULL"},
        {MSPUDP_ERR_CLOSED, "MSPUDP_ERR_CLOSED"},
        {MSPUDP_ERR_SYSTEM, "MSPUDP_ERR_SYSTEM"},
        {MSPUDP_ERR_CIPHER, "MSPUDP_ERR_CIPHER"},
        {MSPUDP_ERR_BUSY, "MSPUDP_ERR_BUSY"},
        /* No status of this version. */
        {1, "MSPUDP_ERR_UNKNOWN"},
        {-10, "MSPUDP_ERR_UNKNOWN"},
        {-100000, "MSPUDP_ERR_UNKNOWN"},
        {INT32_MIN, "MSPUDP_ERR_UNKNOWN"},
        {INT32_MAX, "MSPUDP_ERR_UNKNOWN"},
    };
    size_t n = sizeof(names) / sizeof(names[0]);
    for (size_t i = 0; i < n; ++i) {
        text_line line;
        const char* got = mspudp_status_text(names[i].status);
        int ok = text_eq(got, names[i].name);
        start(&line, ok, "mspudp_status_text(");
        put_int(&line, names[i].status);
        put(&line, "): ");
        put(&line, got);
        if (!ok) {
            put(&line, ", expected ");
            put(&line, names[i].name);
        }
        verdict(&line, ok);
    }
    /* The known names apart from one another (they are all in the table above). */
    int distinct = 1;
    /* Compares the ten known names with one another and with the name at index 10, which stands
       for all unknown statuses: 45 + 10 = 55 pairs. A status added to the table moves both limits. */
    for (size_t i = 0; i < 10; ++i)
        for (size_t j = i + 1; j < 11; ++j)
            if (text_eq(mspudp_status_text(names[i].status), mspudp_status_text(names[j].status))) distinct = 0;
    expect("mspudp_status_text: a distinct name for every status and the unknown", distinct);

    /* One side was compiled into this program from the header and the other comes from the library
       at run time, so a header and a library of different versions fail here. */
    expect_text("mspudp_version() is the header's MSPUDP_VERSION_STRING", MSPUDP_VERSION_STRING, mspudp_version());
    expect("the environment has no ZOR_CONF_AES_CBC_IV (the CBC rows need it unset)",
           !c_platform_has_env("ZOR_CONF_AES_CBC_IV"));

    expect_status("mspudp_set_trace: level -2", MSPUDP_ERR_INVALID, mspudp_set_trace(-2, NULL, NULL));
    expect_status("mspudp_set_trace: level 4", MSPUDP_ERR_INVALID, mspudp_set_trace(4, NULL, NULL));
    expect_status("mspudp_set_trace: off", MSPUDP_OK, mspudp_set_trace(MSPUDP_TRACE_OFF, NULL, NULL));
    /* Errors and losses to standard error, as without the call. */
    expect_status("mspudp_set_trace: level 1, default output", MSPUDP_OK, mspudp_set_trace(1, NULL, NULL));
}

/* ---------------------------------------------------------------------- */
/* Engines */

static char g_sentinel;
/* The address of a variable of this file, which no successful create could return. If out still
   holds it after a call, the call did not write it, and writing null would be noticed too. It is
   only compared, never used as an engine. */
#define NOT_WRITTEN_ENGINE ((mspudp_engine*)(void*)&g_sentinel)
#define NOT_WRITTEN_SOCKET ((mspudp_socket*)(void*)&g_sentinel)

static int check_engines(void) {
    mspudp_engine* out = NOT_WRITTEN_ENGINE;
    expect_status("engine_create: null out", MSPUDP_ERR_INVALID, mspudp_engine_create("c_test", 1, NULL));
    expect_status("engine_create: mode 3", MSPUDP_ERR_INVALID, mspudp_engine_create("c_test", 3, &out));
    expect_status("engine_create: mode -1", MSPUDP_ERR_INVALID, mspudp_engine_create("c_test", -1, &out));
    expect("engine_create: out not written on failure", out == NOT_WRITTEN_ENGINE);
    expect_status("engine_run: null engine", MSPUDP_ERR_INVALID, mspudp_engine_run(NULL, 0));
    expect_status("engine_destroy: null engine", MSPUDP_ERR_INVALID, mspudp_engine_destroy(NULL));

    /* A value that the calls are not expected to give, so a result of -1 must have been written by
       the call. */
    intptr_t fd = 12345;
    int timeout = 12345;
    expect_status("engine_backend_fd: null engine", MSPUDP_ERR_INVALID, mspudp_engine_backend_fd(NULL, &fd));
    expect_status("engine_next_timeout_ms: null engine", MSPUDP_ERR_INVALID,
                  mspudp_engine_next_timeout_ms(NULL, &timeout));

    /* An external engine takes a time-out of 0 only. */
    mspudp_engine* external = NULL;
    /* This engine is made and destroyed within the block. If it cannot be created its rows are
       left out, and the check goes on to the pumped engine that the rest of the run needs. */
    if (expect_status("engine_create: external", MSPUDP_OK,
                      mspudp_engine_create("c_external", MSPUDP_ENGINE_EXTERNAL, &external))) {
        expect_status("engine_run: external, 5 ms", MSPUDP_ERR_INVALID, mspudp_engine_run(external, 5));
        expect_status("engine_run: external, 0 ms", MSPUDP_OK, mspudp_engine_run(external, 0));
        expect_status("engine_backend_fd: external", MSPUDP_OK, mspudp_engine_backend_fd(external, &fd));
#if defined(_WIN32)
        expect("engine_backend_fd: none on Windows", fd == -1);
#else
        expect("engine_backend_fd: a descriptor", fd >= 0);
#endif
        expect_status("engine_destroy: external", MSPUDP_OK, mspudp_engine_destroy(external));
    }

    /* A null name counts as "". */
    if (!expect_status("engine_create: pumped, null name", MSPUDP_OK,
                       mspudp_engine_create(NULL, MSPUDP_ENGINE_PUMPED, &g.engine)))
        return 0;
    expect_status("engine_run: time-out -2", MSPUDP_ERR_INVALID, mspudp_engine_run(g.engine, -2));
    expect_status("engine_run: pumped, 0 ms", MSPUDP_OK, mspudp_engine_run(g.engine, 0));
    expect_status("engine_backend_fd: null out", MSPUDP_ERR_INVALID, mspudp_engine_backend_fd(g.engine, NULL));
    expect_status("engine_next_timeout_ms: null out", MSPUDP_ERR_INVALID,
                  mspudp_engine_next_timeout_ms(g.engine, NULL));
    /* Set anew because the external engine has already written to fd. On Windows it gave -1, and
       without this line the check below would pass even if the call wrote nothing. */
    fd = 12345;
    expect_status("engine_backend_fd: pumped", MSPUDP_OK, mspudp_engine_backend_fd(g.engine, &fd));
    expect("engine_backend_fd: pumped has none (-1)", fd == -1);
    timeout = 12345;
    expect_status("engine_next_timeout_ms: pumped", MSPUDP_OK, mspudp_engine_next_timeout_ms(g.engine, &timeout));
    expect("engine_next_timeout_ms: pumped gives -1", timeout == -1);
    return 1;
}

/* ---------------------------------------------------------------------- */
/* The socket, its listener and its state */

static void socket_config(mspudp_socket_config* config, mspudp_engine* engine) {
    /* Rebuilds the whole struct, so calling it again also undoes what an earlier row spoiled.
       Fields that are not named here are zero. */
    fill(config, sizeof(*config), 0);
    config->struct_size = sizeof(*config);
    config->name = "c_test";
    config->engine = engine;
    config->local_ip = "127.0.0.1";
    /* Port 0 leaves the choice to the system, so the test cannot clash with a port in use. The
       number chosen is read back later from the socket's state. */
    config->local_port = 0;
}

/* Addresses that must be refused wherever the interface takes one. The rows for local_ip,
   server_ip and reset_local_ip all go through this list, so an entry added here is tried in all
   three. */
static const char* const bad_addresses[] = {"localhost", "127.0.0.256", "1.2.3.4.5", "::1::2", "no address"};
#define BAD_ADDRESS_COUNT (sizeof(bad_addresses) / sizeof(bad_addresses[0]))

/* A row's name: prefix, then the value and a closing quote. */
static void quoted_name(text_line* line, const char* prefix, const char* value) {
    /* The prefix brings the opening quote with it. The terminator at the end makes line->text
       usable as the name of a check. */
    line->len = 0;
    put(line, prefix);
    put(line, value);
    put(line, "\"");
    put_char(line, '\0');
}

static int check_socket_create(void) {
    mspudp_socket_config config;
    mspudp_socket* out = NOT_WRITTEN_SOCKET;
    socket_config(&config, g.engine);
    expect_status("socket_create: null config", MSPUDP_ERR_INVALID, mspudp_socket_create(NULL, &out));
    expect_status("socket_create: null out", MSPUDP_ERR_INVALID, mspudp_socket_create(&config, NULL));
    config.struct_size = 0;
    expect_status("socket_create: struct_size 0", MSPUDP_ERR_INVALID, mspudp_socket_create(&config, &out));
    config.struct_size = sizeof(config) - 1;
    expect_status("socket_create: struct_size sizeof-1", MSPUDP_ERR_INVALID, mspudp_socket_create(&config, &out));
    /* Built afresh so that the null engine is the only thing wrong; the row before left a short
       struct_size behind. */
    socket_config(&config, NULL);
    expect_status("socket_create: null engine", MSPUDP_ERR_INVALID, mspudp_socket_create(&config, &out));
    socket_config(&config, g.engine);
    for (size_t i = 0; i < BAD_ADDRESS_COUNT; ++i) {
        text_line name;
        quoted_name(&name, "socket_create: local_ip \"", bad_addresses[i]);
        config.local_ip = bad_addresses[i];
        expect_status(name.text, MSPUDP_ERR_INVALID, mspudp_socket_create(&config, &out));
    }
    /* One check covers all the failing calls above that were given a place for the result, since
       none of them may have touched it. */
    expect("socket_create: out not written on failure", out == NOT_WRITTEN_SOCKET);

    socket_config(&config, g.engine);
    if (!expect_status("socket_create: on 127.0.0.1, port 0", MSPUDP_OK, mspudp_socket_create(&config, &g.socket)))
        return 0;
    expect_status("engine_destroy: while a socket uses it", MSPUDP_ERR_BUSY, mspudp_engine_destroy(g.engine));
    /* The refused destroy must have no effect. A plain run shows that the engine was not half
       taken down before MSPUDP_ERR_BUSY was returned. */
    expect_status("engine_run: the engine still runs after that", MSPUDP_OK, mspudp_engine_run(g.engine, 0));
    return 1;
}

static void listener_callbacks(mspudp_listener_callbacks* callbacks) {
    /* Fields not set below stay zero, and the listener callbacks accordingly ignore their
       user_data and work on g. */
    fill(callbacks, sizeof(*callbacks), 0);
    callbacks->struct_size = sizeof(*callbacks);
    callbacks->on_port_opened = on_port_opened;
    callbacks->on_port_failed = on_port_failed;
    callbacks->on_port_closed = on_port_closed;
    callbacks->on_user_binding = on_user_binding;
    callbacks->on_decrypt_failures = on_decrypt_failures;
}

/* Statistics and state structs are filled up to struct_size and no further:
 * below 8 nothing is written at all. */
static mspudp_socket_state g_state;

static void check_partial_fills(void) {
    /* Both lie below 8, the size that just holds struct_size and version at four bytes each. 7 is
       the largest size that has to be refused. */
    static const uint32_t refused[] = {0, 7};
    for (size_t i = 0; i < 2; ++i) {
        text_line name;
        name.len = 0;
        put(&name, "get_state/get_stats/get_user_stats: struct_size ");
        put_u64(&name, refused[i]);
        put(&name, ", nothing written");
        put_char(&name, '\0');
        fill(&g_state, sizeof(g_state), 0xA5);
        fill(&g_socket_stats, sizeof(g_socket_stats), 0xA5);
        fill(&g_user_stats, sizeof(g_user_stats), 0xA5);
        /* The sizes are written after the fills, which would otherwise replace them with
           0xA5A5A5A5. */
        g_state.struct_size = refused[i];
        g_socket_stats.struct_size = refused[i];
        g_user_stats.struct_size = refused[i];
        int ok = mspudp_socket_get_state(g.socket, &g_state) == MSPUDP_ERR_INVALID;
        ok &= mspudp_socket_get_stats(g.socket, &g_socket_stats) == MSPUDP_ERR_INVALID;
        ok &= mspudp_socket_get_user_stats(g.socket, g.users[USER_A].tag, &g_user_stats) == MSPUDP_ERR_INVALID;
        /* The first four bytes are left out of the comparison, because the test itself wrote
           struct_size there. */
        ok &= all_bytes((const char*)&g_state + 4, sizeof(g_state) - 4, 0xA5);
        ok &= all_bytes((const char*)&g_socket_stats + 4, sizeof(g_socket_stats) - 4, 0xA5);
        ok &= all_bytes((const char*)&g_user_stats + 4, sizeof(g_user_stats) - 4, 0xA5);
        expect(name.text, ok);
    }
    /* A caller built against a shorter layout: its fields and nothing past them. */
    fill(&g_state, sizeof(g_state), 0xA5);
    /* Twelve bytes are struct_size, version and port_open, four each. The check wants port_open to
       be 0 or 1, which the marker 0xA5A5A5A5 is not, so a field left unwritten fails as surely as
       one written too far. */
    g_state.struct_size = 12;
    expect_status("get_state: struct_size 12", MSPUDP_OK, mspudp_socket_get_state(g.socket, &g_state));
    expect("get_state: struct_size 12 fills version and port_open only",
           g_state.version == MSPUDP_SOCKET_STATE_VERSION && g_state.port_open <= 1 &&
               all_bytes((const char*)&g_state + 12, sizeof(g_state) - 12, 0xA5));
    fill(&g_socket_stats, sizeof(g_socket_stats), 0xA5);
    /* Sixteen bytes are struct_size and version, four each, and the eight of datagrams_sent.
       Everything from byte 16 on has to keep the marker. */
    g_socket_stats.struct_size = 16;
    expect_status("get_stats: struct_size 16", MSPUDP_OK, mspudp_socket_get_stats(g.socket, &g_socket_stats));
    expect("get_stats: struct_size 16 fills version and datagrams_sent only",
           g_socket_stats.version == MSPUDP_STATS_VERSION &&
               all_bytes((const char*)&g_socket_stats + 16, sizeof(g_socket_stats) - 16, 0xA5));
    fill(&g_user_stats, sizeof(g_user_stats), 0xA5);
    g_user_stats.struct_size = 16;
    expect_status("get_user_stats: struct_size 16", MSPUDP_OK,
                  mspudp_socket_get_user_stats(g.socket, g.users[USER_A].tag, &g_user_stats));
    expect("get_user_stats: struct_size 16 fills version and datagrams_sent only",
           g_user_stats.version == MSPUDP_STATS_VERSION &&
               all_bytes((const char*)&g_user_stats + 16, sizeof(g_user_stats) - 16, 0xA5));
}

/* Reads the state into g_state on each call, so once it has returned 1, g_state holds the open
   port's fresh state for the checks that follow. */
static int port_is_open(void) { return read_state(&g_state) && g_state.port_open == 1; }

static int check_listener_and_state(void) {
    mspudp_listener_callbacks callbacks;
    listener_callbacks(&callbacks);
    expect_status("set_listener: null socket", MSPUDP_ERR_INVALID, mspudp_socket_set_listener(NULL, &callbacks));
    callbacks.struct_size = 0;
    expect_status("set_listener: struct_size 0", MSPUDP_ERR_INVALID, mspudp_socket_set_listener(g.socket, &callbacks));
    callbacks.struct_size = sizeof(callbacks) - 1;
    expect_status("set_listener: struct_size sizeof-1", MSPUDP_ERR_INVALID,
                  mspudp_socket_set_listener(g.socket, &callbacks));
    /* Tried before a real listener is set, so that removal does not cost the test any events that
       it waits for later. */
    expect_status("set_listener: null removes", MSPUDP_OK, mspudp_socket_set_listener(g.socket, NULL));
    callbacks.struct_size = sizeof(callbacks);
    if (!expect_status("set_listener", MSPUDP_OK, mspudp_socket_set_listener(g.socket, &callbacks))) return 0;

    g_state.struct_size = sizeof(g_state);
    expect_status("get_state: null socket", MSPUDP_ERR_INVALID, mspudp_socket_get_state(NULL, &g_state));
    expect_status("get_state: null state", MSPUDP_ERR_INVALID, mspudp_socket_get_state(g.socket, NULL));

    /* The first open may have come before the listener: then only the state tells it. */
    uint64_t deadline = c_platform_now_ms() + STEP_MS;
    while (!port_is_open() && c_platform_now_ms() < deadline)
        if (!pump(10)) break;
    if (!expect("the local port opens", port_is_open())) return 0;
    expect_u64("state: version", MSPUDP_SOCKET_STATE_VERSION, g_state.version);
    expect_text("state: bound_ip", "127.0.0.1", g_state.bound_ip);
    expect("state: a bound port", g_state.bound_port != 0);
    expect_u64("state: reserved", 0, g_state.reserved);
    /* The cast through int64_t keeps a negative error apart from zero: -1 would be shown as
       18446744073709551615. */
    expect_u64("state: last_error", 0, (uint64_t)(int64_t)g_state.last_error);
    expect_u64("state: last_close_reason", 0, g_state.last_close_reason);
    expect_u64("state: failed_opens_in_row", 0, g_state.failed_opens_in_row);
    /* The event can be compared with the state only if it was heard. If the port opened before the
       listener was set, these rows are left out and nothing fails. */
    if (g.port_opened > 0) {
        expect_u64("on_port_opened: the state's port", g_state.bound_port, g.opened_port);
        expect_text("on_port_opened: the state's address", "127.0.0.1", g.opened_ip);
    }
    expect_u64("no on_port_failed", 0, g.port_failed);
    return 1;
}

/* ---------------------------------------------------------------------- */
/* Users */

static void user_config(mspudp_user_config* config, const test_user* user, const char* server_ip,
                        uint16_t server_port) {
    /* Zeroes everything first, so the caller may change single fields afterwards, as the rows on
       refused attaches do. The address pointer is passed through and not copied here. */
    fill(config, sizeof(*config), 0);
    config->struct_size = sizeof(*config);
    config->conf_id = user->conf_id;
    config->node_id = user->node_id;
    config->site_num = user->site_num;
    config->user_context = user->user_context;
    config->server_ip = server_ip;
    config->server_port = server_port;
    config->nat_ip = NULL;
}

static void user_callbacks(mspudp_user_callbacks* callbacks, test_user* user) {
    fill(callbacks, sizeof(*callbacks), 0);
    callbacks->struct_size = sizeof(*callbacks);
    /* The link between the library and the test: on_data, on_bound and on_error get this pointer
       back and write into the record behind it. */
    callbacks->user_data = user;
    callbacks->on_data = on_data;
    callbacks->on_bound = on_bound;
    callbacks->on_error = on_error;
    callbacks->get_key = get_key;
    callbacks->get_alg = get_alg;
    callbacks->get_iv = get_iv;
}

static const char* g_server_ip;
static uint16_t g_server_port;

static void set_up_users(void) {
    static const char* const names[USER_COUNT] = {"A", "B", "C", "D"};
    for (size_t i = 0; i < USER_COUNT; ++i) {
        test_user* user = &g.users[i];
        user->name = names[i];
        /* A and B share conference 4711; C and D, nodes 1 and 2 again, 4712. */
        user->conf_id = i < USER_C ? 4711u : 4712u;
        /* The remainder gives the nodes 1, 2, 1, 2 for A to D. Site and context differ for each
           user, so a callback that reaches the right record with another user's values is noticed. */
        user->node_id = (uint32_t)(i % 2) + 1u;
        user->site_num = 100u + (uint32_t)i;
        user->user_context = 0xC0FFEE00u + (uint32_t)i;
    }
}

/* Attaches one of the four users and has its tag written straight into the record, where the
   callbacks look for it. The tag is checked only if the call succeeded. */
static int attach(size_t index, const char* nat_ip) {
    test_user* user = &g.users[index];
    mspudp_user_config config;
    mspudp_user_callbacks callbacks;
    user_config(&config, user, g_server_ip, g_server_port);
    config.nat_ip = nat_ip;
    user_callbacks(&callbacks, user);
    text_line name;
    name.len = 0;
    put(&name, "attach_user ");
    put(&name, user->name);
    put(&name, ": conf ");
    put_u64(&name, user->conf_id);
    put(&name, ", node ");
    put_u64(&name, user->node_id);
    put_char(&name, '\0');
    return expect_status(name.text, MSPUDP_OK, mspudp_socket_attach_user(g.socket, &config, &callbacks, &user->tag)) &&
           expect("  a tag from 1 to 65535", user->tag != 0);
}

static void check_attach_rows(void) {
    test_user* a = &g.users[USER_A];
    mspudp_user_config config;
    mspudp_user_callbacks callbacks;
    /* A marker for tag_out. It must survive all the refused attaches below, and it differs from 0,
       so a call that cleared the tag on failure would be noticed. */
    uint16_t tag = 0xBEEF;
    user_config(&config, a, g_server_ip, g_server_port);
    user_callbacks(&callbacks, a);

    expect_status("attach_user: null socket", MSPUDP_ERR_INVALID,
                  mspudp_socket_attach_user(NULL, &config, &callbacks, &tag));
    expect_status("attach_user: null config", MSPUDP_ERR_INVALID,
                  mspudp_socket_attach_user(g.socket, NULL, &callbacks, &tag));
    expect_status("attach_user: null tag_out", MSPUDP_ERR_INVALID,
                  mspudp_socket_attach_user(g.socket, &config, &callbacks, NULL));
    /* From here on each row spoils one field and restores it before the next. With two fields
       wrong at once, a refusal would not show which of them caused it. */
    config.struct_size = 0;
    expect_status("attach_user: config struct_size 0", MSPUDP_ERR_INVALID,
                  mspudp_socket_attach_user(g.socket, &config, &callbacks, &tag));
    config.struct_size = sizeof(config) - 1;
    expect_status("attach_user: config struct_size sizeof-1", MSPUDP_ERR_INVALID,
                  mspudp_socket_attach_user(g.socket, &config, &callbacks, &tag));
    config.struct_size = sizeof(config);
    callbacks.struct_size = 0;
    expect_status("attach_user: callbacks struct_size 0", MSPUDP_ERR_INVALID,
                  mspudp_socket_attach_user(g.socket, &config, &callbacks, &tag));
    callbacks.struct_size = sizeof(callbacks) - 1;
    expect_status("attach_user: callbacks struct_size sizeof-1", MSPUDP_ERR_INVALID,
                  mspudp_socket_attach_user(g.socket, &config, &callbacks, &tag));
    callbacks.struct_size = sizeof(callbacks);
    callbacks.get_alg = NULL;
    expect_status("attach_user: get_key without get_alg", MSPUDP_ERR_INVALID,
                  mspudp_socket_attach_user(g.socket, &config, &callbacks, &tag));
    callbacks.get_alg = get_alg;

    config.server_port = 0;
    expect_status("attach_user: server_port 0", MSPUDP_ERR_INVALID,
                  mspudp_socket_attach_user(g.socket, &config, &callbacks, &tag));
    config.server_port = g_server_port;
    /* A null or empty server_ip is no numeric address either. */
    config.server_ip = NULL;
    expect_status("attach_user: server_ip null", MSPUDP_ERR_INVALID,
                  mspudp_socket_attach_user(g.socket, &config, &callbacks, &tag));
    config.server_ip = "";
    expect_status("attach_user: server_ip \"\"", MSPUDP_ERR_INVALID,
                  mspudp_socket_attach_user(g.socket, &config, &callbacks, &tag));
    for (size_t i = 0; i < BAD_ADDRESS_COUNT; ++i) {
        text_line name;
        quoted_name(&name, "attach_user: server_ip \"", bad_addresses[i]);
        config.server_ip = bad_addresses[i];
        expect_status(name.text, MSPUDP_ERR_INVALID, mspudp_socket_attach_user(g.socket, &config, &callbacks, &tag));
    }
    config.server_ip = g_server_ip;
    /* The NAT address is dotted IPv4 alone. */
    static const char* const bad_nat[] = {"192.0.2.300", "192.0.2.7.1", "::1", "sbc", " 192.0.2.7"};
    for (size_t i = 0; i < sizeof(bad_nat) / sizeof(bad_nat[0]); ++i) {
        text_line name;
        quoted_name(&name, "attach_user: nat_ip \"", bad_nat[i]);
        config.nat_ip = bad_nat[i];
        expect_status(name.text, MSPUDP_ERR_INVALID, mspudp_socket_attach_user(g.socket, &config, &callbacks, &tag));
    }
    expect("attach_user: tag_out not written on failure", tag == 0xBEEF);

    mspudp_socket_stats stats;
    /* A refusal must leave nothing behind. This holds only while no user is attached, so these
       rows have to run before the first attach. */
    expect("attach_user: no user after the refusals", read_socket_stats(&stats) && stats.users == 0);
}

static int attach_and_bind(void) {
    check_attach_rows();
    /* A null NAT address and an empty one both mean none. */
    if (!attach(USER_A, NULL) || !attach(USER_B, "")) return 0;
    test_user* a = &g.users[USER_A];
    test_user* b = &g.users[USER_B];
    /* The reset check relies on this order: it expects the socket-wide on_error to go to A, as the
       user with the lowest tag. */
    expect("tags in increasing order", b->tag > a->tag);

    mspudp_user_config config;
    mspudp_user_callbacks callbacks;
    uint16_t tag = 0xBEEF;
    user_config(&config, a, g_server_ip, g_server_port);
    /* A different site with the same conference and node. The attach must still be refused, which
       shows that those two alone identify a user. */
    config.site_num = 999;
    user_callbacks(&callbacks, a);
    expect_status("attach_user: conf 4711 node 1 again", MSPUDP_ERR_EXISTS,
                  mspudp_socket_attach_user(g.socket, &config, &callbacks, &tag));
    expect("attach_user: tag_out not written for EXISTS", tag == 0xBEEF);

    /* A server that does not answer fails the first of these alone. */
    if (!wait_count("on_bound for A", &a->bound_calls, 1) || !wait_count("on_bound for B", &b->bound_calls, 1) ||
        !wait_count("listener: A MSPUDP_STATE_BOUND", &a->binding_bound, 1) ||
        !wait_count("listener: B MSPUDP_STATE_BOUND", &b->binding_bound, 1))
        return 0;
    expect_u64("listener: A's state", MSPUDP_STATE_BOUND, a->binding_state);
    expect_u64("listener: B's state", MSPUDP_STATE_BOUND, b->binding_state);
    expect_u64("on_bound: A's own tag and site", 0, a->bound_wrong);
    expect_u64("on_bound: B's own tag and site", 0, b->bound_wrong);
    expect_u64("listener: each user's site and a known state", 0, a->binding_wrong + b->binding_wrong);
    expect_u64("listener: events for tags of no user", 0, g.foreign_events);
    /* Makes sure that the status checked next came from a real attempt. Without one, the stored
       status would still be the initial zero. */
    expect("on_bound: engine_run was tried inside a callback", g.nested_run_tried);
    expect_status("engine_run inside a callback", MSPUDP_ERR_BUSY, g.nested_run_status);

    mspudp_socket_stats stats;
    expect("users: 2 after the second attach was refused", read_socket_stats(&stats) && stats.users == 2);
    return 1;
}

/* ---------------------------------------------------------------------- */
/* Refused sends (before any aes_cbc_iv setting) */

static void refused_send(const char* name, int expected, uint16_t tag, uint8_t type, const uint8_t* data, uint16_t len,
                         int alg, const uint8_t* iv, const uint8_t* key) {
    int status = mspudp_socket_send(g.socket, tag, 1, type, data, len, alg, iv, key);
    expect_status(name, expected, status);
    /* Whatever the status, a refusal is counted. */
    if (status != MSPUDP_OK) ++g.expected_refusals;
}

static void check_send_rows(void) {
    uint16_t tag = g.users[USER_A].tag;
    /* Two users are attached and A's tag is the lower, so a number 100 above B's belongs to
       nobody. */
    uint16_t unknown = (uint16_t)(g.users[USER_B].tag + 100u);
    make_payload(MSPUDP_MAX_DATA_LEN, 1);
    /* Goes to expect_status directly: without a socket there is no counter that could record this
       refusal. */
    expect_status("send: null socket", MSPUDP_ERR_INVALID,
                  mspudp_socket_send(NULL, tag, 1, 1, g_payload, 10, MSPUDP_ALG_AES_256_GCM, test_iv, test_key));
    refused_send("send: null data", MSPUDP_ERR_INVALID, tag, 1, NULL, 10, MSPUDP_ALG_AES_256_GCM, test_iv, test_key);
    refused_send("send: tag 0", MSPUDP_ERR_INVALID, 0, 1, g_payload, 10, MSPUDP_ALG_AES_256_GCM, test_iv, test_key);
    refused_send("send: len 0", MSPUDP_ERR_INVALID, tag, 1, g_payload, 0, MSPUDP_ALG_AES_256_GCM, test_iv, test_key);
    refused_send("send: len MSPUDP_MAX_DATA_LEN+1", MSPUDP_ERR_INVALID, tag, 1, g_payload, MSPUDP_MAX_DATA_LEN + 1,
                 MSPUDP_ALG_AES_256_GCM, test_iv, test_key);
    refused_send("send: len MSPUDP_MAX_DATA_LEN+1, unencrypted", MSPUDP_ERR_INVALID, tag, 1, g_payload,
                 MSPUDP_MAX_DATA_LEN + 1, MSPUDP_ALG_AES_256_GCM, NULL, NULL);
    refused_send("send: data_type MSPUDP_MAX_DATA_TYPE+1", MSPUDP_ERR_INVALID, tag, MSPUDP_MAX_DATA_TYPE + 1, g_payload,
                 10, MSPUDP_ALG_AES_256_GCM, test_iv, test_key);
    refused_send("send: data_type 255", MSPUDP_ERR_INVALID, tag, 255, g_payload, 10, MSPUDP_ALG_AES_256_GCM, test_iv,
                 test_key);
    refused_send("send: a tag of no user", MSPUDP_ERR_NOT_FOUND, unknown, 1, g_payload, 10, MSPUDP_ALG_AES_256_GCM,
                 test_iv, test_key);
    /* The algorithm is judged only when a key is given. check_plain_into_encrypted sends with
       algorithm 7 and no key, and expects success. */
    refused_send("send: algorithm 2 with a key", MSPUDP_ERR_CIPHER, tag, 1, g_payload, 10, 2, test_iv, test_key);
    refused_send("send: algorithm -1 with a key", MSPUDP_ERR_CIPHER, tag, 1, g_payload, 10, -1, test_iv, test_key);
    refused_send("send: GCM with a key and no IV", MSPUDP_ERR_CIPHER, tag, 1, g_payload, 10, MSPUDP_ALG_AES_256_GCM,
                 NULL, test_key);
    /* Works only before check_cbc has run. That setting cannot be replaced by another value once
       it is made, so this state does not come back within the run. */
    refused_send("send: CBC with a key and no aes_cbc_iv setting", MSPUDP_ERR_CIPHER, tag, 1, g_payload, 10,
                 MSPUDP_ALG_AES_256_CBC, NULL, test_key);
}

/* ---------------------------------------------------------------------- */
/* Data both ways, the counters, the move to another port */

static void check_exchange(void) {
    /* The counters already hold binding traffic, so the exchange is judged by how far it raises
       them above these readings. */
    mspudp_socket_stats before;
    mspudp_user_stats a_before;
    mspudp_user_stats b_before;
    test_user* a = &g.users[USER_A];
    test_user* b = &g.users[USER_B];
    if (!read_socket_stats(&before) || !read_user_stats(a->tag, &a_before) || !read_user_stats(b->tag, &b_before)) {
        expect("statistics before the exchange", 0);
        return;
    }

    /* The widest packet one way, the narrowest the other. */
    send_one("send GCM A->B: 1429 bytes, channel 255, type 223", MSPUDP_ALG_AES_256_GCM, USER_A, USER_B, 255,
             MSPUDP_MAX_DATA_TYPE, MSPUDP_MAX_DATA_LEN);
    send_one("send GCM B->A: 1 byte, channel 0, type 0", MSPUDP_ALG_AES_256_GCM, USER_B, USER_A, 0, 0, 1);

    /* Traffic is given lower limits, because binding and keep-alive datagrams count as well.
       Deliveries and refusals are exact: at this point 2 packets sent by send_one and 12 sends
       refused by check_send_rows. */
    const counter_rule socket_rules[] = {
        SOCKET_RULE(datagrams_sent, before.datagrams_sent + 2, ANY),
        SOCKET_RULE(bytes_sent, before.bytes_sent + MSPUDP_MAX_DATA_LEN + 1, ANY),
        SOCKET_RULE(datagrams_received, before.datagrams_received + 2, ANY),
        SOCKET_RULE(bytes_received, before.bytes_received + MSPUDP_MAX_DATA_LEN + 1, ANY),
        SOCKET_RULE(deliveries, g.expected_deliveries, g.expected_deliveries),
        SOCKET_RULE(send_refused, g.expected_refusals, g.expected_refusals),
        SOCKET_RULE(binding_requests_sent, 2, ANY),
        SOCKET_RULE(binding_responses_received, 2, ANY),
        SOCKET_RULE(send_gate_drops, 0, 0),
        SOCKET_RULE(queue_drops, 0, 0),
        SOCKET_RULE(invalid_drops, 0, 0),
        SOCKET_RULE(foreign_drops, 0, 0),
        SOCKET_RULE(decrypt_failures, 0, 0),
        SOCKET_RULE(timeouts, 0, 0),
        SOCKET_RULE(socket_errors, 0, 0),
        SOCKET_RULE(opens, 1, 1),
        SOCKET_RULE(open_failures, 0, 0),
        SOCKET_RULE(delivery_drops, 0, 0),
    };
    wait_counters("get_stats", g.socket, 0, socket_rules, sizeof(socket_rules) / sizeof(socket_rules[0]));
    /* g_socket_stats still holds the reading that wait_counters ended with, so no further call is
       needed. */
    expect_u64("get_stats: version", MSPUDP_STATS_VERSION, g_socket_stats.version);
    expect_u64("get_stats: users", 2, g_socket_stats.users);

    for (size_t i = USER_A; i <= USER_B; ++i) {
        /* Each user is measured against its own earlier reading. One delivery is the exact number
           for both, as each received a single packet. */
        const mspudp_user_stats* base = i == USER_A ? &a_before : &b_before;
        /* A sent the 1429 bytes and received the 1, B the other way. */
        uint64_t sent = i == USER_A ? MSPUDP_MAX_DATA_LEN : 1;
        uint64_t received = i == USER_A ? 1 : MSPUDP_MAX_DATA_LEN;
        const counter_rule user_rules[] = {
            USER_RULE(datagrams_sent, base->datagrams_sent + 1, ANY),
            USER_RULE(bytes_sent, base->bytes_sent + sent, ANY),
            USER_RULE(datagrams_received, base->datagrams_received + 1, ANY),
            USER_RULE(bytes_received, base->bytes_received + received, ANY),
            USER_RULE(deliveries, 1, 1),
            USER_RULE(binding_responses_received, 1, ANY),
            USER_RULE(send_gate_drops, 0, 0),
            USER_RULE(decrypt_failures, 0, 0),
            USER_RULE(timeouts, 0, 0),
        };
        wait_counters(i == USER_A ? "get_user_stats A" : "get_user_stats B", g.socket, g.users[i].tag, user_rules,
                      sizeof(user_rules) / sizeof(user_rules[0]));
        expect_u64("get_user_stats: version", MSPUDP_STATS_VERSION, g_user_stats.version);
    }

    mspudp_user_stats untouched;
    fill(&untouched, sizeof(untouched), 0xA5);
    untouched.struct_size = sizeof(untouched);
    expect_status("get_user_stats: null socket", MSPUDP_ERR_INVALID,
                  mspudp_socket_get_user_stats(NULL, a->tag, &untouched));
    expect_status("get_user_stats: null stats", MSPUDP_ERR_INVALID,
                  mspudp_socket_get_user_stats(g.socket, a->tag, NULL));
    expect_status("get_user_stats: tag 0", MSPUDP_ERR_NOT_FOUND, mspudp_socket_get_user_stats(g.socket, 0, &untouched));
    expect_status("get_user_stats: a tag of no user", MSPUDP_ERR_NOT_FOUND,
                  mspudp_socket_get_user_stats(g.socket, (uint16_t)(b->tag + 100u), &untouched));
    /* Covers the calls above that were handed this struct. The first four bytes hold the
       struct_size set by the test and are skipped. */
    expect("get_user_stats: nothing written for NOT_FOUND",
           all_bytes((const char*)&untouched + 4, sizeof(untouched) - 4, 0xA5));
    expect_status("get_stats: null socket", MSPUDP_ERR_INVALID, mspudp_socket_get_stats(NULL, &g_socket_stats));
    expect_status("get_stats: null stats", MSPUDP_ERR_INVALID, mspudp_socket_get_stats(g.socket, NULL));
    check_partial_fills();
}

static int check_reset(void) {
    test_user* a = &g.users[USER_A];
    test_user* b = &g.users[USER_B];
    expect_status("reset_local_ip: null socket", MSPUDP_ERR_INVALID, mspudp_socket_reset_local_ip(NULL, "127.0.0.1"));
    expect_status("reset_local_ip: null address", MSPUDP_ERR_INVALID, mspudp_socket_reset_local_ip(g.socket, NULL));
    expect_status("reset_local_ip: \"\"", MSPUDP_ERR_INVALID, mspudp_socket_reset_local_ip(g.socket, ""));
    for (size_t i = 0; i < BAD_ADDRESS_COUNT; ++i) {
        text_line name;
        quoted_name(&name, "reset_local_ip: \"", bad_addresses[i]);
        expect_status(name.text, MSPUDP_ERR_INVALID, mspudp_socket_reset_local_ip(g.socket, bad_addresses[i]));
    }

    /* This may be 0 or 1, depending on whether the first open came before the listener was set.
       Waiting for one more than this number works in both cases. */
    uint32_t opened = g.port_opened;
    uint32_t a_bound = a->binding_bound;
    uint32_t b_bound = b->binding_bound;
    uint32_t a_errors = a->error_calls;
    uint32_t b_errors = b->error_calls;
    expect_u64("no on_port_closed before the reset", 0, g.port_closed);
    if (!expect_status("reset_local_ip: 127.0.0.1", MSPUDP_OK, mspudp_socket_reset_local_ip(g.socket, "127.0.0.1")))
        return 0;
    wait_count("reset: on_port_closed", &g.port_closed, 1);
    expect_u64("reset: on_port_closed reason", MSPUDP_CLOSED_RESET, g.closed_reason);
    wait_count("reset: listener A MSPUDP_STATE_UNBOUND_RESET", &a->binding_reset, 1);
    wait_count("reset: listener B MSPUDP_STATE_UNBOUND_RESET", &b->binding_reset, 1);
    /* The user with the lowest tag hears on_error(0, 0, 0) for the whole socket. */
    wait_count("reset: on_error for A, the lowest tag", &a->error_calls, a_errors + 1);
    /* The values alone prove little, as the fields start as zeros. The wait just above is what
       shows that the call really came. */
    expect("reset: on_error(0, 0, 0)", a->error_tag == 0 && a->error_site == 0 && a->error_reason == 0);
    expect_u64("reset: no on_error for B", b_errors, b->error_calls);
    wait_count("reset: on_port_opened", &g.port_opened, opened + 1);
    wait_count("reset: listener A MSPUDP_STATE_BOUND again", &a->binding_bound, a_bound + 1);
    if (!wait_count("reset: listener B MSPUDP_STATE_BOUND again", &b->binding_bound, b_bound + 1)) return 0;
    expect_u64("reset: A's state", MSPUDP_STATE_BOUND, a->binding_state);
    expect_u64("reset: B's state", MSPUDP_STATE_BOUND, b->binding_state);
    expect_u64("reset: one on_port_closed", 1, g.port_closed);
    expect_text("reset: on_port_opened's address", "127.0.0.1", g.opened_ip);

    expect("reset: get_state", read_state(&g_state));
    expect_u64("reset: state port_open", 1, g_state.port_open);
    /* Compared with the port that the event named, not with the one before the reset, because
       nothing here requires the new number to differ from the old. */
    expect_u64("reset: state bound_port is on_port_opened's", g.opened_port, g_state.bound_port);
    expect_text("reset: state bound_ip", "127.0.0.1", g_state.bound_ip);
    expect_u64("reset: state last_close_reason", MSPUDP_CLOSED_RESET, g_state.last_close_reason);

    /* A bound state does not prove that data flows. One packet each way shows that the relay now
       reaches both users at the new port. */
    send_one("send GCM A->B after the reset: 300 bytes", MSPUDP_ALG_AES_256_GCM, USER_A, USER_B, 7, 42, 300);
    send_one("send GCM B->A after the reset: 64 bytes", MSPUDP_ALG_AES_256_GCM, USER_B, USER_A, 8, 43, 64);
    /* Two opens are the first one and the one after the reset. Four binding responses are the
       least possible, since both users bound twice. */
    const counter_rule rules[] = {
        SOCKET_RULE(opens, 2, 2),
        SOCKET_RULE(open_failures, 0, 0),
        SOCKET_RULE(binding_responses_received, 4, ANY),
        SOCKET_RULE(deliveries, g.expected_deliveries, g.expected_deliveries),
        SOCKET_RULE(socket_errors, 0, 0),
    };
    wait_counters("get_stats after the reset", g.socket, 0, rules, sizeof(rules) / sizeof(rules[0]));
    return 1;
}

/* ---------------------------------------------------------------------- */
/* The aes_cbc_iv setting and CBC data; plain data into an encrypted conference */

static void check_cbc(void) {
    expect_status("set_aes_cbc_iv: null", MSPUDP_ERR_INVALID, mspudp_set_aes_cbc_iv(NULL));
    /* The four cases with a bad character are all 16 bytes long, so that only the character can be
       the reason for refusing them. Those with hex escapes are split into two literals because the
       letters b to f would otherwise be read as further hex digits. */
    static const char* const malformed[] = {
        "",
        "0123456789abcde",   /* 15 */
        "0123456789abcdef0", /* 17 */
        "0123456789\tbcdef", /* 0x09 */
        "0123456789\x1f"
        "bcdef", /* 0x1F */
        "0123456789\x7f"
        "bcdef", /* 0x7F */
        "0123456789\x80"
        "bcdef", /* 0x80 */
    };
    for (size_t i = 0; i < sizeof(malformed) / sizeof(malformed[0]); ++i) {
        text_line name;
        name.len = 0;
        put(&name, "set_aes_cbc_iv: malformed, ");
        /* Names each case by length and index, since the texts hold control characters that do not
           belong in the log. */
        put_u64(&name, text_len(malformed[i]));
        put(&name, " bytes, case ");
        put_u64(&name, i);
        put_char(&name, '\0');
        expect_status(name.text, MSPUDP_ERR_INVALID, mspudp_set_aes_cbc_iv(malformed[i]));
    }
    if (!expect_status("set_aes_cbc_iv: 16 printable characters", MSPUDP_OK, mspudp_set_aes_cbc_iv(test_cbc_iv)))
        return;
    expect_status("set_aes_cbc_iv: the same again", MSPUDP_OK, mspudp_set_aes_cbc_iv(test_cbc_iv));
    /* This value is 16 printable characters as well, so it is refused only for differing from the
       one already set. */
    expect_status("set_aes_cbc_iv: another value", MSPUDP_ERR_EXISTS, mspudp_set_aes_cbc_iv("another iv, 16 c"));

    /* Lengths off and on the block size. */
    send_one("send CBC A->B: 17 bytes", MSPUDP_ALG_AES_256_CBC, USER_A, USER_B, 9, 100, 17);
    send_one("send CBC B->A: 32 bytes", MSPUDP_ALG_AES_256_CBC, USER_B, USER_A, 10, 101, 32);
    /* Puts back the algorithm that the rest of the run uses. The plain packet sent next must meet
       a conference that expects encryption. */
    g.alg = MSPUDP_ALG_AES_256_GCM;
}

static void check_plain_into_encrypted(void) {
    test_user* b = &g.users[USER_B];
    /* Taken before the send, to show afterwards that the refused packet did not reach on_data. */
    uint32_t data_before = b->data_calls;
    make_payload(20, 3);
    /* No key: the algorithm is not read, and the data travels in the clear,
     * which the receiver's conference, with a key, refuses. */
    if (!expect_status("send: algorithm 7 without a key", MSPUDP_OK,
                       mspudp_socket_send(g.socket, g.users[USER_A].tag, 1, 1, g_payload, 20, 7, NULL, NULL)))
        return;
    wait_count("listener: on_decrypt_failures for B", &b->decrypt_failures, 1);
    /* The listener adds up the reported counts, so this also fails if the one packet was reported
       twice. */
    expect_u64("listener: one decrypt failure for B", 1, b->decrypt_failures);
    expect_u64("no on_data for the refused packet", data_before, b->data_calls);
    const counter_rule socket_rules[] = {
        SOCKET_RULE(decrypt_failures, 1, 1),
        SOCKET_RULE(deliveries, g.expected_deliveries, g.expected_deliveries),
    };
    /* The deliveries expected are the same as before this packet, six if the earlier sends all
       arrived: two each from the exchange, the reset and the CBC check. */
    wait_counters("get_stats after a plain packet", g.socket, 0, socket_rules, 2);
    const counter_rule user_rules[] = {
        USER_RULE(decrypt_failures, 1, 1),
    };
    wait_counters("get_user_stats B after a plain packet", g.socket, b->tag, user_rules, 1);
}

/* ---------------------------------------------------------------------- */
/* A threaded engine: its callbacks would run on its own thread, so this
 * user has none, and its binding shows in the counters alone. */

static void check_thread_engine(void) {
    mspudp_engine* engine = NULL;
    mspudp_socket* socket = NULL;
    if (!expect_status("engine_create: threaded", MSPUDP_OK,
                       mspudp_engine_create("c_thread", MSPUDP_ENGINE_THREAD, &engine)))
        return;
    expect_status("engine_run: threaded engine", MSPUDP_ERR_INVALID, mspudp_engine_run(engine, 0));
    intptr_t fd = 12345;
    expect_status("engine_backend_fd: threaded", MSPUDP_OK, mspudp_engine_backend_fd(engine, &fd));
    expect("engine_backend_fd: threaded has none (-1)", fd == -1);

    mspudp_socket_config config;
    socket_config(&config, engine);
    config.name = "c_thread";
    if (expect_status("socket_create: on the threaded engine", MSPUDP_OK, mspudp_socket_create(&config, &socket))) {
        expect_status("engine_destroy: threaded, while a socket uses it", MSPUDP_ERR_BUSY,
                      mspudp_engine_destroy(engine));
        mspudp_user_config user;
        /* Static because a test_user contains a full data buffer, which would make this stack
           frame large. Its other fields stay zero, so site and context are 0 here. */
        static test_user e;
        e.conf_id = 4713;
        e.node_id = 1;
        user_config(&user, &e, g_server_ip, g_server_port);
        uint16_t tag = 0;
        if (expect_status("attach_user: no callbacks, on the threaded engine", MSPUDP_OK,
                          mspudp_socket_attach_user(socket, &user, NULL, &tag))) {
            const counter_rule rules[] = {
                USER_RULE(binding_responses_received, 1, ANY),
            };
            /* The counter is written on another thread, and reading the statistics is the only way
               for this test to see the binding. */
            wait_counters("threaded: the user binds", socket, tag, rules, 1);
        }
        /* The user is still attached at this point, so this also shows that a socket can be
           destroyed without detaching its users first. */
        expect_status("socket_destroy: on the threaded engine", MSPUDP_OK, mspudp_socket_destroy(socket));
    }
    /* Comes after the socket's destroy, as the engine answers MSPUDP_ERR_BUSY while a socket uses
       it. It also runs when the socket could not be created. */
    expect_status("engine_destroy: threaded", MSPUDP_OK, mspudp_engine_destroy(engine));
}

/* ---------------------------------------------------------------------- */
/* Detaches */

static void check_detaches(void) {
    test_user* a = &g.users[USER_A];
    test_user* b = &g.users[USER_B];
    test_user* c = &g.users[USER_C];
    test_user* d = &g.users[USER_D];
    /* Nodes 1 and 2 again, of another conference: no EXISTS. */
    if (!attach(USER_C, NULL) || !attach(USER_D, NULL)) return;
    wait_count("listener: C MSPUDP_STATE_BOUND", &c->binding_bound, 1);
    if (!wait_count("listener: D MSPUDP_STATE_BOUND", &d->binding_bound, 1)) return;

    expect_status("detach_user: null socket", MSPUDP_ERR_INVALID, mspudp_socket_detach_user(NULL, a->tag));
    expect_status("detach_user2: null socket", MSPUDP_ERR_INVALID,
                  mspudp_socket_detach_user2(NULL, a->conf_id, a->node_id));
    expect_status("detach_conf: null socket", MSPUDP_ERR_INVALID, mspudp_socket_detach_conf(NULL, a->conf_id));
    expect_status("detach_user: tag 0", MSPUDP_ERR_NOT_FOUND, mspudp_socket_detach_user(g.socket, 0));
    /* Conference 4711 exists but has only the nodes 1 and 2, so it is the node that is not found.
       The row after uses a conference that no user has. */
    expect_status("detach_user2: node of no user", MSPUDP_ERR_NOT_FOUND, mspudp_socket_detach_user2(g.socket, 4711, 3));
    expect_status("detach_conf: conference of no user", MSPUDP_ERR_NOT_FOUND,
                  mspudp_socket_detach_conf(g.socket, 4714));

    /* A's tag and counts are saved while it is still attached, as the checks below have to show
       that neither its tag nor its callbacks work any longer. */
    uint16_t a_tag = a->tag;
    uint32_t a_data = a->data_calls;
    uint32_t a_callbacks = a->bound_calls + a->error_calls + a->data_calls;
    mspudp_socket_stats before;
    /* Supplies the number of foreign drops from before the detach, against which the drop of B's
       packet to A is measured. */
    read_socket_stats(&before);
    expect_status("detach_user A", MSPUDP_OK, mspudp_socket_detach_user(g.socket, a_tag));
    expect_status("detach_user A again", MSPUDP_ERR_NOT_FOUND, mspudp_socket_detach_user(g.socket, a_tag));
    mspudp_user_stats stats;
    stats.struct_size = sizeof(stats);
    expect_status("get_user_stats: a detached tag", MSPUDP_ERR_NOT_FOUND,
                  mspudp_socket_get_user_stats(g.socket, a_tag, &stats));
    make_payload(10, 4);
    /* Also raises the number of expected refusals, which the counter rules below compare with
       send_refused. */
    refused_send("send: a detached tag", MSPUDP_ERR_NOT_FOUND, a_tag, 1, g_payload, 10, MSPUDP_ALG_AES_256_GCM, test_iv,
                 test_key);

    /* The relay still counts A a member and sends it B's packet: the socket
     * drops it, and A hears nothing. C's packet to D, sent after it through
     * the same relay, tells when A's copy has been read. */
    expect_status("send B->A after A's detach", MSPUDP_OK,
                  mspudp_socket_send(g.socket, b->tag, 1, 1, g_payload, 10, MSPUDP_ALG_AES_256_GCM, test_iv, test_key));
    send_one("send C->D behind it", MSPUDP_ALG_AES_256_GCM, USER_C, USER_D, 11, 12, 10);
    /* The sum covers bound, error and data calls at once. It must be checked after C's packet has
       arrived, because before that A's copy might still be on its way. */
    expect_u64("no callback for A after its detach", a_callbacks, a->bound_calls + a->error_calls + a->data_calls);
    expect_u64("no on_data for A after its detach", a_data, a->data_calls);
    const counter_rule drops[] = {
        SOCKET_RULE(foreign_drops, before.foreign_drops + 1, ANY),
        SOCKET_RULE(deliveries, g.expected_deliveries, g.expected_deliveries),
        SOCKET_RULE(send_refused, g.expected_refusals, g.expected_refusals),
    };
    wait_counters("get_stats after A's detach", g.socket, 0, drops, sizeof(drops) / sizeof(drops[0]));
    /* Reads the snapshot that wait_counters has just left. B, C and D are the three still
       attached. */
    expect_u64("get_stats: users after A's detach", 3, g_socket_stats.users);

    expect_status("detach_user2 conf 4711 node 2 (B)", MSPUDP_OK,
                  mspudp_socket_detach_user2(g.socket, b->conf_id, b->node_id));
    expect_status("detach_user2 B again", MSPUDP_ERR_NOT_FOUND,
                  mspudp_socket_detach_user2(g.socket, b->conf_id, b->node_id));
    expect_status("detach_conf 4712 (C and D)", MSPUDP_OK, mspudp_socket_detach_conf(g.socket, c->conf_id));
    expect_status("detach_conf 4712 again", MSPUDP_ERR_NOT_FOUND, mspudp_socket_detach_conf(g.socket, c->conf_id));
    /* Shows that detaching the conference removed both of its users, and not just the first one
       found. */
    expect_status("detach_user: D's tag after detach_conf", MSPUDP_ERR_NOT_FOUND,
                  mspudp_socket_detach_user(g.socket, d->tag));
    expect("get_stats: no user left", read_socket_stats(&before) && before.users == 0);
}

/* ---------------------------------------------------------------------- */
/* Destroy: the socket, then its engine */

static void check_destroy(void) {
    expect_status("socket_destroy: null socket", MSPUDP_ERR_INVALID, mspudp_socket_destroy(NULL));
    expect_status("socket_destroy", MSPUDP_OK, mspudp_socket_destroy(g.socket));
    /* Cleared so that no later step can pass the destroyed socket on by mistake. */
    g.socket = NULL;
    /* What may still wait in the engine reaches no callback. */
    uint32_t callbacks = g.callbacks;
    /* Up to 50 ms in all, on the engine that still exists. Work queued for the destroyed socket
       gets its chance to run, and it must end without calling back. */
    for (int i = 0; i < 5; ++i) pump(10);
    expect_u64("no callback after socket_destroy", callbacks, g.callbacks);
    /* The same call gave MSPUDP_ERR_BUSY while the socket existed. Now that it is gone, the call
       has to succeed. */
    expect_status("engine_destroy", MSPUDP_OK, mspudp_engine_destroy(g.engine));
    g.engine = NULL;
    /* Covers the destroy calls as well: a callback made from inside one of them would have come
       while pumping was 0. */
    expect_u64("every callback ran inside engine_run on this thread", 0, g.calls_outside_run);
}

/* ---------------------------------------------------------------------- */

static int parse_port(const char* text, uint16_t* port) {
    uint32_t value = 0;
    if (text == NULL || *text == '\0') return 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return 0;
        value = value * 10u + (uint32_t)(*text - '0');
        /* Tested after each digit, so a long number cannot overflow. Before the next digit the
           value is at most 65535, and ten times that plus nine is 655359. */
        if (value > 65535u) return 0;
    }
    /* Port 0 is no address to send to, and attach_user refuses it. Stopping here gives a usage
       message where the run would otherwise fail later. */
    if (value == 0) return 0;
    *port = (uint16_t)value;
    return 1;
}

int c_test_main(int argc, char** argv) {
    /* A bad port gives exit status 2 before any check has run, which keeps wrong arguments apart
       from failed checks. */
    if (argc != 3 || !parse_port(argv[2], &g_server_port)) {
        say("usage: c_interface_test SERVER_IP SERVER_PORT (a running mspudp server's address and UDP port)");
        return 2;
    }
    g_server_ip = argv[1];
    g.alg = MSPUDP_ALG_AES_256_GCM;
    /* Has to come before the first attach, which copies the names and numbers from these records
       into its configuration. */
    set_up_users();
    uint64_t started = c_platform_now_ms();

    check_names();
    /* A step whose failure leaves nothing for the later ones to work on
     * (no engine, no socket, no bound users) ends the run. */
    if (check_engines() && check_socket_create() && check_listener_and_state() && attach_and_bind()) {
        /* Comes before check_exchange, which compares the refusals made here with the socket's
           counter, and before check_cbc, whose setting would change the result of the last row. */
        check_send_rows();
        check_exchange();
        /* If the reset fails, the users may be left unbound, and the checks in this block would
           each wait in vain for data. */
        if (check_reset()) {
            check_cbc();
            check_plain_into_encrypted();
            check_detaches();
        }
        /* Stands outside the block above because it makes its own engine and socket, and does not
           depend on the reset having worked. */
        check_thread_engine();
    }
    /* Tidies up after a run that stopped early too. check_destroy takes down both socket and
       engine; the other branch is for a run that got an engine and no socket. */
    if (g.socket != NULL)
        check_destroy();
    else if (g.engine != NULL)
        expect_status("engine_destroy", MSPUDP_OK, mspudp_engine_destroy(g.engine));

    text_line line;
    line.len = 0;
    put(&line, "c_interface: ");
    put_u64(&line, g_passed);
    put(&line, " passed, ");
    put_u64(&line, g_failed);
    put(&line, " failed in ");
    put_u64(&line, c_platform_now_ms() - started);
    put(&line, " ms");
    emit(&line);
    /* At least one passed check is required as well, so a run in which nothing was checked does
       not count as a success. */
    return g_failed == 0 && g_passed > 0 ? 0 : 1;
}
