#ifndef TARNWICK_WINTUN_ABI_H
#define TARNWICK_WINTUN_ABI_H
/* The entry points of the packet-tunnel library that the service writes out as wintun.dll and
 * loads at run time. The library gives a layer-3 virtual adapter over Linux TUN with the lifetime
 * and the error numbers that the service expects of its Windows counterpart:
 *
 * - An adapter is a persistent TUN device (IFF_TUN, IFF_NO_PI). Its tunnel type and GUID are its
 *   identity and live in the device's alias, "wintun:{GUID}:<tunnel type>", so they vanish with
 *   the device and another process can recognise an adapter of ours by name alone.
 * - Closing an adapter that this handle created removes the device; closing an opened one leaves
 *   it. A process that dies without closing leaves the device behind, to be opened by name and
 *   deleted later.
 * - A session attaches to the device (its carrier is on while a session runs) and owns two rings
 *   of the requested capacity, one for received and one for outgoing packets.
 *
 * A call that fails returns NULL or 0 and sets the calling thread's last error to a Windows error
 * number, read with twtun_last_error(). Names and tunnel types are NUL-terminated UTF-8. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct twtun_adapter twtun_adapter;
typedef struct twtun_session twtun_session;

/* Windows error numbers the library reports. */
#define TWTUN_ERROR_FILE_NOT_FOUND 2u /* no such adapter, or not one of ours */
#define TWTUN_ERROR_ACCESS_DENIED 5u  /* the process lacks CAP_NET_ADMIN */
#define TWTUN_ERROR_INVALID_HANDLE 6u
#define TWTUN_ERROR_NOT_ENOUGH_MEMORY 8u
#define TWTUN_ERROR_GEN_FAILURE 31u   /* any other system failure */
#define TWTUN_ERROR_HANDLE_EOF 38u    /* the device went away under a running session */
#define TWTUN_ERROR_NOT_SUPPORTED 50u /* no TUN support on this system */
#define TWTUN_ERROR_INVALID_PARAMETER 87u
#define TWTUN_ERROR_BUFFER_OVERFLOW 111u /* the send ring is full */
#define TWTUN_ERROR_BUSY 170u            /* another session is attached to the device */
#define TWTUN_ERROR_ALREADY_EXISTS 183u  /* a device of that name exists */
#define TWTUN_ERROR_NO_MORE_ITEMS 259u   /* no packet waiting */

/* Ring capacity: a power of two within these bounds. */
#define TWTUN_MIN_RING_CAPACITY 0x20000u
#define TWTUN_MAX_RING_CAPACITY 0x4000000u
/* The largest IP packet a session carries. */
#define TWTUN_MAX_IP_PACKET_SIZE 0xFFFFu
/* Longest adapter name (a Linux interface name) and tunnel type, in bytes. */
#define TWTUN_MAX_NAME_LENGTH 15u
#define TWTUN_MAX_TUNNEL_TYPE_LENGTH 127u

/* The calling thread's last error. */
uint32_t twtun_last_error(void);

/* Creates the adapter `name`. `guid` is 16 bytes in text order, or NULL for a fresh random one.
 * Fails with ALREADY_EXISTS when any network device of that name exists. */
twtun_adapter *twtun_create_adapter(const char *name, const char *tunnel_type, const uint8_t *guid);
/* Opens an existing adapter of ours by name; FILE_NOT_FOUND when there is none. */
twtun_adapter *twtun_open_adapter(const char *name);
/* Releases the handle; removes the device when this handle created it. NULL is ignored. */
void twtun_close_adapter(twtun_adapter *adapter);
/* Removes the device whoever created it, then releases the handle (also on failure). */
int twtun_delete_adapter(twtun_adapter *adapter);
/* The device's interface index. */
int twtun_get_adapter_index(twtun_adapter *adapter, uint32_t *index);
/* A Windows-style LUID: interface type 53 (virtual) in bits 48-63, the index in bits 24-47. */
int twtun_get_adapter_luid(twtun_adapter *adapter, uint64_t *luid);
/* Sets the device's MTU (the kernel's bounds apply: INVALID_PARAMETER outside them). */
int twtun_set_adapter_mtu(twtun_adapter *adapter, uint32_t mtu);

/* Starts a session; one at a time per adapter. The session does not refer to the adapter handle,
 * which may be closed before the session ends. */
twtun_session *twtun_start_session(twtun_adapter *adapter, uint32_t capacity);
/* Ends the session; packets still held from it become invalid. NULL is ignored. */
void twtun_end_session(twtun_session *session);
/* A descriptor, owned by the session, that polls readable while packets wait (and when the device
 * has gone); it may stay readable after the last packet is taken, until a receive finds none. Do
 * not close it or read from it. */
int twtun_get_read_wait_event(twtun_session *session);
/* Takes the next packet without blocking: a pointer into the session's receive ring, valid until
 * released, and its size. NO_MORE_ITEMS when none waits (or the ring is full of held packets),
 * HANDLE_EOF once the device is gone. */
uint8_t *twtun_receive_packet(twtun_session *session, uint32_t *packet_size);
/* Gives a received packet back; packets may be released in any order. */
void twtun_release_receive_packet(twtun_session *session, const uint8_t *packet);
/* Reserves `packet_size` bytes (1 to TWTUN_MAX_IP_PACKET_SIZE) in the send ring to fill and send.
 * BUFFER_OVERFLOW when the ring has no room, HANDLE_EOF once the device is gone. */
uint8_t *twtun_allocate_send_packet(twtun_session *session, uint32_t packet_size);
/* Hands an allocated packet to the system and frees its room. A packet the system refuses (not
 * IPv4 or IPv6, device down) is dropped, as a network card would. */
void twtun_send_packet(twtun_session *session, const uint8_t *packet);
/* The same for `count` allocated packets at once, in their order; consecutive TCP segments of
 * one flow may reach the system as one, as a network card's receive offload would merge them. */
void twtun_send_packets(twtun_session *session, const uint8_t *const *packets, uint32_t count);

/* Types of the entry points, for loading them by name. */
typedef uint32_t (*twtun_last_error_fn)(void);
typedef twtun_adapter *(*twtun_create_adapter_fn)(const char *, const char *, const uint8_t *);
typedef twtun_adapter *(*twtun_open_adapter_fn)(const char *);
typedef void (*twtun_close_adapter_fn)(twtun_adapter *);
typedef int (*twtun_delete_adapter_fn)(twtun_adapter *);
typedef int (*twtun_get_adapter_index_fn)(twtun_adapter *, uint32_t *);
typedef int (*twtun_get_adapter_luid_fn)(twtun_adapter *, uint64_t *);
typedef int (*twtun_set_adapter_mtu_fn)(twtun_adapter *, uint32_t);
typedef twtun_session *(*twtun_start_session_fn)(twtun_adapter *, uint32_t);
typedef void (*twtun_end_session_fn)(twtun_session *);
typedef int (*twtun_get_read_wait_event_fn)(twtun_session *);
typedef uint8_t *(*twtun_receive_packet_fn)(twtun_session *, uint32_t *);
typedef void (*twtun_release_receive_packet_fn)(twtun_session *, const uint8_t *);
typedef uint8_t *(*twtun_allocate_send_packet_fn)(twtun_session *, uint32_t);
typedef void (*twtun_send_packet_fn)(twtun_session *, const uint8_t *);
typedef void (*twtun_send_packets_fn)(twtun_session *, const uint8_t *const *, uint32_t);

#ifdef __cplusplus
}
#endif

#endif
