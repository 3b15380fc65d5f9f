/**
 * @file
 * @brief The C interface of the MSP UDP transport library: one UDP transport
 * socket that carries the traffic of many local conference users over one
 * local UDP port to a media server, for callers in C and in every language
 * and compiler that can call C.
 *
 * It compiles as C11 and as C++, includes only standard C headers and the
 * library's own C headers, and exports plain cdecl functions, so that an
 * MSVC program links it through zor_conf_rozivizaz.lib and a Rust, C#, Go or
 * Python program binds it as it binds any C library. It sits beside the C++
 * interface (imspudpsocket.h) and drives the same objects.
 *
 * @par Results
 * Every function but mspudp_status_text() and mspudp_version() returns an
 * int: #MSPUDP_OK (0) or a negative ::mspudp_status. Nothing is written to an
 * out parameter unless the call returns #MSPUDP_OK. mspudp_status_text()
 * names each code.
 *
 * @par Structs that grow
 * Configuration and callback structs begin with `size_t struct_size`: set it
 * to `sizeof` the struct. A later release only appends fields, and reads only
 * the fields that struct_size covers, so a program built against this header
 * keeps working with later libraries. A struct_size smaller than this
 * version's struct is #MSPUDP_ERR_INVALID. The structs the library fills
 * (state and statistics) begin with `uint32_t struct_size` and take the same
 * rule the other way: at most struct_size bytes are written.
 *
 * @par Threads
 * Callbacks run on the thread of the engine given to the socket (the business
 * thread), one at a time, never on the caller's thread inside a call and never
 * on the socket's own network thread. Every socket function may be called on
 * any thread, concurrently, and from inside a callback (destroy included). An
 * engine's run functions are called on the one thread that pumps it.
 *
 * @par Handles
 * An ::mspudp_engine and an ::mspudp_socket live from their create to their
 * destroy. A call that has begun when destroy begins on another thread
 * finishes safely (it may return #MSPUDP_ERR_CLOSED); a handle used after its
 * destroy has returned is the caller's error, as with libuv's handles, and is
 * not detected.
 */
#ifndef MSPUDP_H
#define MSPUDP_H

#include <stddef.h>
#include <stdint.h>

#include "mspudp_export.h"
#include "mspudp_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/** @brief The results of every function: #MSPUDP_OK or one of the negative codes. */
typedef enum mspudp_status {
    MSPUDP_OK = 0,             /**< done */
    MSPUDP_ERR_INVALID = -1,   /**< a null, out-of-range or malformed argument, or a struct_size too small */
    MSPUDP_ERR_NO_MEMORY = -2, /**< memory ran out; nothing was changed */
    MSPUDP_ERR_NOT_FOUND = -3, /**< no user under that tag, conference or node */
    MSPUDP_ERR_EXISTS = -4,    /**< that conference and node are attached already; a different
                                    aes_cbc_iv is in effect already */
    MSPUDP_ERR_FULL = -5,      /**< every local tag is in use */
    MSPUDP_ERR_CLOSED = -6,    /**< the socket or engine is being destroyed */
    MSPUDP_ERR_SYSTEM = -7,    /**< the system refused (threads, descriptors) */
    MSPUDP_ERR_CIPHER = -8,    /**< an unknown algorithm, a missing IV (or aes_cbc_iv setting),
                                    or the cipher failed */
    MSPUDP_ERR_BUSY = -9       /**< the engine still has sockets, or is running this very call's turn */
} mspudp_status;

/**
 * @brief The name of a status: "MSPUDP_OK", "MSPUDP_ERR_INVALID", ...
 *
 * Any thread.
 * @param status a value returned by this library.
 * @return static text, never null; "MSPUDP_ERR_UNKNOWN" for a value that is
 *         no status of this version.
 */
MSP_API const char* MSPUDP_CALL mspudp_status_text(int status);

/**
 * @brief The version of the loaded library, "major.minor.patch".
 *
 * Any thread. It may be a later patch release than the header's
 * MSPUDP_VERSION_STRING (mspudp_version.h).
 * @return static text, never null.
 */
MSP_API const char* MSPUDP_CALL mspudp_version(void);

/* ------------------------------------------------------------------------ */
/** @name Engines
 * The thread on which a caller hears every callback. One engine may serve
 * several sockets; it must outlive them (mspudp_engine_destroy() refuses
 * while a socket still uses it).
 * @{ */

/** @brief An engine (opaque). */
typedef struct mspudp_engine mspudp_engine;

/** @brief The ways an engine runs (the mode of mspudp_engine_create()). */
enum {
    /** A thread of its own runs it; callbacks run there, and what they share
     * with the caller's threads needs the caller's own lock. */
    MSPUDP_ENGINE_THREAD = 0,
    /** The caller runs it on a thread of its own choosing with
     * mspudp_engine_run(), which waits for work up to a time-out; callbacks
     * run inside those calls. */
    MSPUDP_ENGINE_PUMPED = 1,
    /** Another event loop drives it (Qt, GLib, libuv, a game loop): watch
     * mspudp_engine_backend_fd() for reading, sleep at most
     * mspudp_engine_next_timeout_ms(), and call mspudp_engine_run() with a
     * time-out of 0 when either fires. */
    MSPUDP_ENGINE_EXTERNAL = 2
};

/**
 * @brief Creates an engine and, for #MSPUDP_ENGINE_THREAD, starts its thread.
 *
 * Any thread.
 * @param name the engine's name (its thread's name; null counts as ""); copied.
 * @param mode #MSPUDP_ENGINE_THREAD, #MSPUDP_ENGINE_PUMPED or #MSPUDP_ENGINE_EXTERNAL.
 * @param out  receives the engine.
 * @return #MSPUDP_OK; #MSPUDP_ERR_INVALID for a null out or an unknown mode;
 *         #MSPUDP_ERR_NO_MEMORY; #MSPUDP_ERR_SYSTEM when the system gave no
 *         thread or poller.
 */
MSP_API int MSPUDP_CALL mspudp_engine_create(const char* name, int mode, mspudp_engine** out);

/**
 * @brief Runs one turn of a pumped or external engine: the callbacks that are
 * due, after waiting at most timeout_ms for work.
 *
 * On the thread that pumps the engine (one thread at a time), never from
 * inside one of its callbacks. A turn runs up to 256 posted callbacks; what
 * is left runs first in the next turn, which then does not wait. A turn
 * whose callback destroys the engine finishes that turn, and the handle is
 * dead when it returns.
 * @param engine     a #MSPUDP_ENGINE_PUMPED or #MSPUDP_ENGINE_EXTERNAL engine.
 * @param timeout_ms the longest wait in milliseconds, 0 for none, -1 until
 *                   work comes; an external engine never waits, so it takes
 *                   0 only.
 * @return #MSPUDP_OK; #MSPUDP_ERR_INVALID for a null engine, a threaded one,
 *         a time-out below -1, or a non-zero time-out for an external
 *         engine; #MSPUDP_ERR_BUSY from inside one of the engine's own
 *         callbacks; #MSPUDP_ERR_CLOSED once the engine is being destroyed.
 */
MSP_API int MSPUDP_CALL mspudp_engine_run(mspudp_engine* engine, int timeout_ms);

/**
 * @brief The descriptor another loop watches for reading to know that an
 * #MSPUDP_ENGINE_EXTERNAL engine has work.
 *
 * Readable while the engine has a posted callback, I/O or a stop waiting;
 * level-triggered, so a turn that took everything makes it unreadable again.
 * Timers never make it readable: mspudp_engine_next_timeout_ms() gives their
 * deadline. On the pumping thread.
 * @param engine the engine.
 * @param fd_out receives the descriptor (an int on POSIX systems), or -1 when
 *               there is none: an engine of another mode, and on Windows,
 *               where the loop waits on a completion port that no other loop
 *               can watch (pump on a short timer there).
 * @return #MSPUDP_OK; #MSPUDP_ERR_INVALID for a null argument.
 */
MSP_API int MSPUDP_CALL mspudp_engine_backend_fd(mspudp_engine* engine, intptr_t* fd_out);

/**
 * @brief How long the loop that drives an #MSPUDP_ENGINE_EXTERNAL engine may
 * sleep before its next turn; ask again after every turn.
 *
 * On the pumping thread.
 * @param engine     the engine.
 * @param timeout_out receives -1 (until the descriptor turns readable; also for
 *                    an engine of another mode), 0 (a turn has work now), or the
 *                    milliseconds to the engine's next timer.
 * @return #MSPUDP_OK; #MSPUDP_ERR_INVALID for a null argument.
 */
MSP_API int MSPUDP_CALL mspudp_engine_next_timeout_ms(mspudp_engine* engine, int* timeout_out);

/**
 * @brief Stops an engine and frees it.
 *
 * Any thread, also from inside one of the engine's callbacks (the turn in
 * progress finishes first). A threaded engine's thread is joined unless
 * called on it. Callbacks still waiting in a pumped engine are dropped and
 * what they hold is given back.
 * @return #MSPUDP_OK (the handle is dead); #MSPUDP_ERR_INVALID for a null
 *         engine; #MSPUDP_ERR_BUSY while a socket still uses the engine
 *         (destroy the sockets first; nothing changes).
 */
MSP_API int MSPUDP_CALL mspudp_engine_destroy(mspudp_engine* engine);

/** @} */

/* ------------------------------------------------------------------------ */
/** @name Sockets
 * @{ */

/** @brief A transport socket (opaque). */
typedef struct mspudp_socket mspudp_socket;

/** @brief What mspudp_socket_create() needs. Zero it, then set the fields. */
typedef struct mspudp_socket_config {
    size_t struct_size;    /**< sizeof(mspudp_socket_config) */
    const char* name;      /**< names the socket's network thread (15 characters show on POSIX
                                systems, all on Windows) and its trace key "msp_<name>" (63 kept);
                                null counts as ""; copied */
    mspudp_engine* engine; /**< the engine on which every callback runs; must not be null */
    const char* local_ip;  /**< numeric IPv4 or IPv6 text of the local address; null or "" binds any
                                IPv4 address; "::" a dual-stack socket; copied */
    uint16_t local_port;   /**< the local port; 0 or one that cannot be bound gives a random one */
} mspudp_socket_config;

/**
 * @brief Creates and starts a socket.
 *
 * Any thread. The socket's network thread starts before the call returns and
 * opens the local port right after. A port that cannot be opened is not an
 * error here: it is tried again every 3 s, and told to the listener
 * (mspudp_socket_set_listener()) and in mspudp_socket_get_state().
 * @param config the socket's configuration; read during the call only.
 * @param out    receives the socket.
 * @return #MSPUDP_OK; #MSPUDP_ERR_INVALID for a null argument, a struct_size
 *         too small, a null engine, or a local_ip that is no numeric address;
 *         #MSPUDP_ERR_CLOSED when the engine is being destroyed;
 *         #MSPUDP_ERR_NO_MEMORY; #MSPUDP_ERR_SYSTEM when the socket's thread
 *         or poller could not be made.
 */
MSP_API int MSPUDP_CALL mspudp_socket_create(const mspudp_socket_config* config, mspudp_socket** out);

/**
 * @brief Ends a socket: no callback starts once it returns (but the one it
 * is called from), its port closes, and its memory goes when nothing uses it.
 *
 * Any thread, also from inside one of the socket's callbacks; on another
 * thread than the engine's it waits for a callback in progress. Nothing is
 * sent to the servers: they time the bindings out.
 * @return #MSPUDP_OK (the handle is dead); #MSPUDP_ERR_INVALID for a null
 *         socket; #MSPUDP_ERR_CLOSED when another destroy of it has begun.
 */
MSP_API int MSPUDP_CALL mspudp_socket_destroy(mspudp_socket* socket);

/**
 * @brief Moves the socket to another local address, on a random port, and
 * renews every binding.
 *
 * The move runs on the network thread after the call: the port closes (the
 * listener hears why, the user with the lowest tag gets on_error(0, 0, 0)),
 * the new address is bound (tried again every 3 s while it cannot be), and
 * every binding is requested again.
 * @param socket the socket.
 * @param new_ip numeric IPv4 or IPv6 text (IPv6 may be in brackets); copied.
 * @return #MSPUDP_OK; #MSPUDP_ERR_INVALID for a null socket or an address that
 *         is null, empty or not numeric; #MSPUDP_ERR_CLOSED.
 */
MSP_API int MSPUDP_CALL mspudp_socket_reset_local_ip(mspudp_socket* socket, const char* new_ip);

/** @brief One user as mspudp_socket_attach_user() registers it. Zero it, then set the fields. */
typedef struct mspudp_user_config {
    size_t struct_size;    /**< sizeof(mspudp_user_config) */
    uint32_t conf_id;      /**< the user's conference */
    uint32_t node_id;      /**< the user's node; with conf_id it names the user */
    uint32_t site_num;     /**< handed back in every callback for the user */
    uint32_t user_context; /**< handed back in on_data */
    const char* server_ip; /**< the media server's numeric IPv4 or IPv6 text; copied */
    uint16_t server_port;  /**< the media server's UDP port, not 0 */
    const char* nat_ip;    /**< the user's dotted IPv4 NAT address for a session border controller at
                                the server address, or null or "" for none; copied */
} mspudp_user_config;

/**
 * @brief A user's callbacks. Zero it, then set what you need: a null
 * function pointer is not called.
 *
 * Each runs on the socket's engine thread, one call at a time, while the
 * socket holds its user lock, with the arguments of the C++ sink's operation
 * of the same meaning (imspudpsocket.h) in the same order after user_data. A
 * callback may call any socket function (destroy included) but must not wait
 * for another thread that calls the socket. Return quickly: the network
 * thread takes the same lock for each binding request.
 */
typedef struct mspudp_user_callbacks {
    size_t struct_size; /**< sizeof(mspudp_user_callbacks) */
    void* user_data;    /**< handed back as the first argument of every callback */
    /** User data arrived, decrypted; data is valid during the call only (copy
     * what is kept). data_type is the sender's (0 to 223). */
    void(MSPUDP_CALL* on_data)(void* user_data, uint16_t local_tag, uint32_t site_num, uint32_t user_context,
                               uint8_t channel_id, uint8_t data_type, const uint8_t* data, uint32_t data_len);
    /** The server accepted the binding: data can go out (again after each
     * rebind; a second answer to the same requests is dropped). */
    void(MSPUDP_CALL* on_bound)(void* user_data, uint16_t local_tag, uint32_t site_num);
    /** reason 1: the server fell silent for this user (the socket rebinds by
     * itself); all three 0: the local socket failed and is being reopened
     * (told to the user with the lowest tag only). */
    void(MSPUDP_CALL* on_error)(void* user_data, uint16_t local_tag, uint32_t site_num, uint32_t reason);
    /** The conference's 32-byte key, or null for data that travels
     * unencrypted. Asked for each data packet, before get_iv and get_alg;
     * the bytes must stay valid until on_data for the packet has been
     * called. Needs get_alg. */
    const uint8_t*(MSPUDP_CALL* get_key)(void* user_data, uint32_t conf_id);
    /** The conference's algorithm, #MSPUDP_ALG_AES_256_CBC or
     * #MSPUDP_ALG_AES_256_GCM; any other value makes decryption fail. */
    int(MSPUDP_CALL* get_alg)(void* user_data, uint32_t conf_id);
    /** The conference's 12-byte GCM IV (CBC uses the aes_cbc_iv setting); null
     * with GCM makes decryption fail. */
    const uint8_t*(MSPUDP_CALL* get_iv)(void* user_data, uint32_t conf_id);
} mspudp_user_callbacks;

/**
 * @brief Registers a user and starts its binding with its server.
 *
 * The user is registered when the call returns; the binding request is made
 * on the network thread and repeated about every 3 s until the server answers
 * (on_bound). Tags are handed out in increasing order and wrap around, so a
 * detached user's tag is not reused soon.
 * @param socket    the socket.
 * @param config    the user; read during the call only.
 * @param callbacks the user's callbacks, copied; null for none.
 * @param tag_out   receives the user's local tag, 1 to 65535.
 * @return #MSPUDP_OK; #MSPUDP_ERR_INVALID for a null socket, config or
 *         tag_out, a struct_size of config or callbacks too small, a server_ip that is no numeric
 *         address, server_port 0, a nat_ip that is no dotted IPv4 address, or
 *         get_key without get_alg; #MSPUDP_ERR_EXISTS when that conf_id and
 *         node_id are attached already (nothing changes); #MSPUDP_ERR_FULL;
 *         #MSPUDP_ERR_NO_MEMORY; #MSPUDP_ERR_CLOSED.
 */
MSP_API int MSPUDP_CALL mspudp_socket_attach_user(mspudp_socket* socket, const mspudp_user_config* config,
                                                  const mspudp_user_callbacks* callbacks, uint16_t* tag_out);

/**
 * @brief Detaches the user of a tag.
 *
 * Once it returns no callback starts for the user (on another thread than the
 * engine's it waits for one in progress); its binding is dropped on the
 * network thread afterwards, and its packets still queued there are dropped.
 * Nothing is sent to the server.
 * @return #MSPUDP_OK; #MSPUDP_ERR_INVALID for a null socket;
 *         #MSPUDP_ERR_NOT_FOUND when no user has the tag (0 among them);
 *         #MSPUDP_ERR_CLOSED.
 */
MSP_API int MSPUDP_CALL mspudp_socket_detach_user(mspudp_socket* socket, uint16_t local_tag);

/**
 * @brief Detaches the user of a conference and node, as mspudp_socket_detach_user() does.
 * @return #MSPUDP_OK; #MSPUDP_ERR_INVALID for a null socket;
 *         #MSPUDP_ERR_NOT_FOUND when no user has that conference and node;
 *         #MSPUDP_ERR_CLOSED.
 */
MSP_API int MSPUDP_CALL mspudp_socket_detach_user2(mspudp_socket* socket, uint32_t conf_id, uint32_t node_id);

/**
 * @brief Detaches every user of a conference, each as mspudp_socket_detach_user() does.
 * @return #MSPUDP_OK; #MSPUDP_ERR_INVALID for a null socket;
 *         #MSPUDP_ERR_NOT_FOUND when no user of the conference was attached;
 *         #MSPUDP_ERR_CLOSED.
 */
MSP_API int MSPUDP_CALL mspudp_socket_detach_conf(mspudp_socket* socket, uint32_t conf_id);

/** @brief Payload algorithms (the alg of mspudp_socket_send() and of get_alg). */
enum {
    MSPUDP_ALG_AES_256_CBC = 0, /**< 32-byte key; the IV is the aes_cbc_iv setting (mspudp_set_aes_cbc_iv()) */
    MSPUDP_ALG_AES_256_GCM = 1  /**< 32-byte key, 12-byte IV, 16-byte tag */
};

/** @brief The longest payload mspudp_socket_send() takes, in bytes, with or without encryption. */
#define MSPUDP_MAX_DATA_LEN 1429
/** @brief The highest data_type of mspudp_socket_send(). */
#define MSPUDP_MAX_DATA_TYPE 223

/**
 * @brief Sends data for a user.
 *
 * The packet is made and encrypted on the calling thread, so data, iv and
 * key are free again when the call returns, and sent on the network thread in
 * the order of the calls. #MSPUDP_OK means it was handed to the send path:
 * what happens to it later (a user not bound yet, a queue full while the port
 * reopens) is counted in the statistics and told by the listener.
 * @param socket     the socket.
 * @param tag        the user's local tag.
 * @param channel_id passed to the receivers as it is.
 * @param data_type  0 to #MSPUDP_MAX_DATA_TYPE.
 * @param data       the bytes; read during the call only.
 * @param len        1 to #MSPUDP_MAX_DATA_LEN.
 * @param alg        #MSPUDP_ALG_AES_256_CBC or #MSPUDP_ALG_AES_256_GCM; not
 *                   read without a key.
 * @param iv         the 12-byte GCM IV; not read by CBC or without a key.
 * @param key        the 32-byte key, or null to send the data unencrypted.
 * @return #MSPUDP_OK; #MSPUDP_ERR_INVALID for a null socket or data, tag 0,
 *         a len or data_type out of range; #MSPUDP_ERR_NOT_FOUND when no
 *         user has the tag; #MSPUDP_ERR_CIPHER for an unknown alg with a key,
 *         GCM without an IV, CBC without the aes_cbc_iv setting, or a failed
 *         encryption; #MSPUDP_ERR_NO_MEMORY; #MSPUDP_ERR_CLOSED. Each refusal
 *         also counts as send_refused.
 */
MSP_API int MSPUDP_CALL mspudp_socket_send(mspudp_socket* socket, uint16_t tag, uint8_t channel_id, uint8_t data_type,
                                           const uint8_t* data, uint16_t len, int alg, const uint8_t* iv,
                                           const uint8_t* key);

/** @} */

/* ------------------------------------------------------------------------ */
/** @name The listener and the state of the local port
 * @{ */

/** @brief Why the local port closed (on_port_closed, mspudp_socket_state.last_close_reason). */
enum {
    MSPUDP_CLOSED_READ_ERROR = 1,      /**< a receive error: the same port is reopened 500 ms later */
    MSPUDP_CLOSED_WRITE_ERROR = 2,     /**< a send error: the same port is reopened 500 ms later */
    MSPUDP_CLOSED_RECEIVE_TIMEOUT = 3, /**< a server fell silent: a random port 500 ms later */
    MSPUDP_CLOSED_RESET = 4            /**< mspudp_socket_reset_local_ip(): the new address at once */
};

/** @brief A user's binding state (on_user_binding). */
enum {
    MSPUDP_STATE_BOUND = 1,          /**< the server accepted the binding: data can go out */
    MSPUDP_STATE_UNBOUND_RESET = 2,  /**< mspudp_socket_reset_local_ip() closed the port; renewing */
    MSPUDP_STATE_UNBOUND_REOPEN = 3, /**< the port closed after an error or another user's time-out */
    MSPUDP_STATE_TIMED_OUT = 4,      /**< this user's server was silent for 15 s; renewing */
    MSPUDP_STATE_MOVED = 5           /**< the server answered from another address than before; BOUND follows */
};

/**
 * @brief What a client needs to tell its user that the transport is not
 * working: the local port and every user's binding. Zero it, then set what
 * you need; a null function pointer is not called.
 *
 * The callbacks run as the user callbacks do (on the engine's thread, under
 * the user lock, never overlapping a user callback). Changes are told, not
 * repetitions; what happened before the listener was set is not told (read
 * mspudp_socket_get_state() after setting it).
 */
typedef struct mspudp_listener_callbacks {
    size_t struct_size; /**< sizeof(mspudp_listener_callbacks) */
    void* user_data;    /**< handed back as the first argument of every callback */
    /** The local port was opened and bound. */
    void(MSPUDP_CALL* on_port_opened)(void* user_data, const char* local_ip, uint16_t local_port);
    /** An attempt to open the port failed (error: errno or the Winsock error,
     * 0 when the system gave none); tried again every 3 s. */
    void(MSPUDP_CALL* on_port_failed)(void* user_data, const char* local_ip, uint16_t local_port, int error,
                                      const char* error_text);
    /** The port closed (one of MSPUDP_CLOSED_*); it reopens by itself. */
    void(MSPUDP_CALL* on_port_closed)(void* user_data, uint32_t reason);
    /** A user's binding changed (one of MSPUDP_STATE_*). */
    void(MSPUDP_CALL* on_user_binding)(void* user_data, uint16_t local_tag, uint32_t site_num, uint32_t state);
    /** Data for a user failed to decrypt, count times since the last call
     * for the user (at most one call a second per user). */
    void(MSPUDP_CALL* on_decrypt_failures)(void* user_data, uint16_t local_tag, uint32_t site_num, uint32_t count);
} mspudp_listener_callbacks;

/**
 * @brief Sets the socket's listener, replacing any; null removes it.
 *
 * Once it returns the previous listener is called no more (on another thread
 * than the engine's it waits for a call in progress); events already on
 * their way are dropped, not handed to the new one.
 * @param socket    the socket.
 * @param callbacks the listener, copied; null removes it.
 * @return #MSPUDP_OK; #MSPUDP_ERR_INVALID for a null socket or a struct_size
 *         too small; #MSPUDP_ERR_NO_MEMORY; #MSPUDP_ERR_CLOSED.
 */
MSP_API int MSPUDP_CALL mspudp_socket_set_listener(mspudp_socket* socket, const mspudp_listener_callbacks* callbacks);

/** @brief The layout version of ::mspudp_socket_state that this library fills. */
#define MSPUDP_SOCKET_STATE_VERSION 1

/** @brief A snapshot of the local port, filled by mspudp_socket_get_state().
 * Set struct_size to sizeof(mspudp_socket_state) first. */
typedef struct mspudp_socket_state {
    uint32_t struct_size;         /**< in: the size of the caller's struct; no byte past it is written */
    uint32_t version;             /**< out: the layout version filled (#MSPUDP_SOCKET_STATE_VERSION) */
    uint32_t port_open;           /**< 1 while the local port is open and bound, else 0 */
    uint16_t bound_port;          /**< the bound port; 0 while not open */
    uint16_t reserved;            /**< 0 */
    char bound_ip[128];           /**< the bound address, numeric text; empty while not open */
    int32_t last_error;           /**< the system's error of the last failed open; 0 after a success */
    char last_error_text[128];    /**< its text; empty after a success */
    uint32_t last_close_reason;   /**< MSPUDP_CLOSED_* of the last close; 0 before any */
    uint32_t failed_opens_in_row; /**< failed attempts since the port was last open */
} mspudp_socket_state;

/**
 * @brief Fills *state with the local port's state. Any thread; waits for none
 * of the socket's threads.
 * @return #MSPUDP_OK; #MSPUDP_ERR_INVALID for a null argument or a
 *         struct_size below 8 (nothing is written); #MSPUDP_ERR_CLOSED.
 */
MSP_API int MSPUDP_CALL mspudp_socket_get_state(mspudp_socket* socket, mspudp_socket_state* state);

/** @} */

/* ------------------------------------------------------------------------ */
/** @name Statistics
 * Every counter counts from the socket's creation (a user's from its
 * attach) and only grows; a counter is written by the one thread that owns
 * its event and read without a lock, so two counters read together may be
 * one event apart. docs/statistics.md describes each counter.
 * @{ */

/** @brief The layout version of the statistics structs that this library fills. */
#define MSPUDP_STATS_VERSION 3

/** @brief One socket's counters, filled by mspudp_socket_get_stats().
 * Set struct_size to sizeof(mspudp_socket_stats) first. */
typedef struct mspudp_socket_stats {
    uint32_t struct_size;                /**< in: the size of the caller's struct */
    uint32_t version;                    /**< out: the layout version filled */
    uint64_t datagrams_sent;             /**< handed to the system, of every packet type */
    uint64_t bytes_sent;                 /**< their bytes, SBC headers included */
    uint64_t datagrams_received;         /**< read from the system */
    uint64_t bytes_received;             /**< their bytes */
    uint64_t send_gate_drops;            /**< dropped before the system: the user was not bound */
    uint64_t queue_drops;                /**< dropped because the send queue was full */
    uint64_t send_refused;               /**< sends that made no packet */
    uint64_t invalid_drops;              /**< received datagrams dropped as invalid */
    uint64_t foreign_drops;              /**< received packets of no binding, or from another address */
    uint64_t decrypt_failures;           /**< data packets that failed to decrypt */
    uint64_t deliveries;                 /**< on_data calls */
    uint64_t binding_requests_sent;      /**< every repetition counted */
    uint64_t binding_responses_received; /**< accepted for a binding */
    uint64_t keep_alives_sent;           /**< keep-alives handed to the system */
    uint64_t keep_alives_received;       /**< answers accepted for a binding */
    uint64_t timeouts;                   /**< bindings that heard nothing for 15 s */
    uint64_t socket_errors;              /**< receive and send errors of the local socket */
    uint64_t opens;                      /**< local sockets opened and bound */
    uint64_t open_failures;              /**< attempts whose address could not be bound */
    uint32_t send_queue_length;          /**< gauge: packets waiting on the network thread */
    uint32_t users;                      /**< gauge: users attached */
    /* Version 2. */
    uint64_t delivery_drops;        /**< data dropped because its user's share already waited for the engine */
    uint32_t delivery_queue_length; /**< gauge: data packets waiting for the engine */
    uint32_t reserved;              /**< 0 */
    /* Version 3. */
    uint64_t binding_responses_dropped; /**< answers to no outstanding request: a duplicate, late or forged one */
} mspudp_socket_stats;

/** @brief One user's counters, filled by mspudp_socket_get_user_stats().
 * Set struct_size to sizeof(mspudp_user_stats) first. */
typedef struct mspudp_user_stats {
    uint32_t struct_size;                /**< in: the size of the caller's struct */
    uint32_t version;                    /**< out: the layout version filled */
    uint64_t datagrams_sent;             /**< on the user's binding, every packet type */
    uint64_t bytes_sent;                 /**< their bytes */
    uint64_t datagrams_received;         /**< accepted for the user's binding */
    uint64_t bytes_received;             /**< their bytes */
    uint64_t send_gate_drops;            /**< the user's packets dropped while unbound */
    uint64_t decrypt_failures;           /**< the user's data that failed to decrypt */
    uint64_t deliveries;                 /**< on_data calls for the user */
    uint64_t binding_responses_received; /**< accepted for the user's binding */
    uint64_t timeouts;                   /**< the user's binding heard nothing for 15 s */
} mspudp_user_stats;

/**
 * @brief Fills *stats with the socket's counters. Any thread.
 * @return #MSPUDP_OK; #MSPUDP_ERR_INVALID for a null argument or a
 *         struct_size below 8 (nothing is written); #MSPUDP_ERR_CLOSED.
 */
MSP_API int MSPUDP_CALL mspudp_socket_get_stats(mspudp_socket* socket, mspudp_socket_stats* stats);

/**
 * @brief Fills *stats with the counters of the user of a tag. Any thread.
 * @return #MSPUDP_OK; #MSPUDP_ERR_INVALID for a null argument or a
 *         struct_size below 8; #MSPUDP_ERR_NOT_FOUND when no user has the
 *         tag, 0 among them (nothing is written); #MSPUDP_ERR_CLOSED.
 */
MSP_API int MSPUDP_CALL mspudp_socket_get_user_stats(mspudp_socket* socket, uint16_t local_tag,
                                                     mspudp_user_stats* stats);

/** @} */

/* ------------------------------------------------------------------------ */
/** @name Process-wide settings
 * @{ */

/**
 * @brief Sets aes_cbc_iv, the 16-byte IV of every AES-256-CBC payload, for
 * the life of the process.
 *
 * 16 printable ASCII characters (0x20 to 0x7E) and nothing else; both peers
 * use the same value. Call it before the first socket; without a call the
 * environment variable ZOR_CONF_AES_CBC_IV is read at the first CBC
 * operation. There is no built-in value: without one, CBC sends are refused
 * with #MSPUDP_ERR_CIPHER and CBC data is not delivered. The value is never
 * traced, printed or stored. Any thread.
 * @return #MSPUDP_OK (also when the same value is in effect already);
 *         #MSPUDP_ERR_INVALID for a null or malformed text;
 *         #MSPUDP_ERR_EXISTS when a different value is in effect already.
 */
MSP_API int MSPUDP_CALL mspudp_set_aes_cbc_iv(const char* iv_text);

/** @brief Receives each trace line (without a line end) with its level. */
typedef void(MSPUDP_CALL* mspudp_trace_fn)(void* user_data, int level, const char* text);

/** @brief No trace line at all (the level of mspudp_set_trace()). */
#define MSPUDP_TRACE_OFF (-1)

/**
 * @brief Sets the trace level and where the lines go, for the whole process.
 *
 * Levels: 0 hard limits, 1 errors and losses (the default), 2 state changes
 * and sampled traffic, 3 per-packet detail; a line is written when the level
 * is at least its own. docs/configuration.md lists every line. The callback
 * runs on whichever thread writes a line, one line at a time, and must not
 * call mspudp_set_trace(). Once the call returns, the previous callback is
 * not running and is not called again. Any thread.
 * @param level     #MSPUDP_TRACE_OFF or 0 to 3.
 * @param line      receives every line; null sends them to the default output
 *                  (standard error, or the file ZOR_CONF_TRACE_FILE names).
 * @param user_data handed back as the callback's first argument.
 * @return #MSPUDP_OK; #MSPUDP_ERR_INVALID for another level (nothing changes).
 */
MSP_API int MSPUDP_CALL mspudp_set_trace(int level, mspudp_trace_fn line, void* user_data);

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* MSPUDP_H */
