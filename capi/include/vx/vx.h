/* vx.h: the weighing indicator on a serial line, from C99 and C++ (libvx.so.1).
 *
 * A vx_indicator is one connection to one indicator: its port, its address and the local
 * copies of the two parameter records. Every function that talks to the indicator writes one
 * frame, reads one reply under the port's time-outs and returns before about 620 ms (3.1 s
 * for vx_press(VX_KEY_BATCHING_START)); nothing runs in the background.
 *
 * Threads: one handle admits one call at a time; call it from one thread, or serialise the
 * calls yourself. Separate handles are independent and may be used from separate threads at
 * once. A port is held exclusively: a second open of a held port fails with VX_E_PORT.
 *
 * Every function returns a result code: VX_OK (0) or a negative code below. Text comes back
 * as UTF-8 into the caller's buffer, always zero-terminated; when it does not fit, as much as
 * fits (whole characters only) and VX_E_SPACE. VX_TEXT_MAX bytes always suffice. */
#ifndef VX_VX_H
#define VX_VX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define VX_API __attribute__((visibility("default")))
#else
#define VX_API
#endif

/* Result codes. -1 to -6 are the indicator interface's own; the others belong to this
 * library. */
enum {
  VX_OK = 0,
  VX_E_PORT = -1,       /* the port could not be opened or set up */
  VX_E_ADDRESS = -2,    /* address outside 1 to 999 (100 to 999: VX_E_ARGUMENT) */
  VX_E_WRITE = -3,      /* the frame could not be written whole (or the port is not open) */
  VX_E_REPLY = -4,      /* no reply, or a reply of the wrong length */
  VX_E_READ_ONLY = -5,  /* the property cannot be written */
  VX_E_SETTING = -6,    /* no system setting has this number */
  VX_E_ARGUMENT = -100, /* a null handle or pointer, or an argument out of its range: nothing
                           was sent, and vx_last_failure names the field and its range */
  VX_E_SPACE = -101,    /* the text did not fit the caller's buffer; it was cut */
  VX_E_MEMORY = -102,   /* out of memory */
  VX_E_MISMATCH = -103  /* verify: the record read back differs from what was sent */
};

/* Enough for any text this library hands out, its zero byte included. */
#define VX_TEXT_MAX 1600

/* A static English sentence for any code ("unknown result code" for one not listed above). */
VX_API const char* vx_strerror(int code);

/* The library's version, "1.0.0". */
VX_API const char* vx_version(void);

typedef struct vx_indicator vx_indicator;

/* Opens `device` at `rate` baud (8N1, 50 to 4000000) and sets the indicator's `address` (1 to
 * 99, as vx_set_address): a device path such as "/dev/ttyUSB0", a network URL
 * ("rfc2217://host:port", "tcp://host:port") or a port number as text ("3", as vx_open_port).
 * On success *out is a new handle; on failure *out is NULL and, when `cause` is not NULL, it
 * receives the line that says why, in the words vxctl prints (cause_size bytes at most). The rate
 * and the address are checked first (VX_E_ARGUMENT, VX_E_ADDRESS): the port is not touched then. */
VX_API int vx_open(const char* device, int32_t rate, int32_t address, vx_indicator** out,
                   char* cause, size_t cause_size);

/* The same for a port number: the device in the environment variable VX_COM<port>, else
 * /dev/ttyS<port-1>. */
VX_API int vx_open_port(int32_t port, int32_t rate, int32_t address, vx_indicator** out,
                        char* cause, size_t cause_size);

/* Releases the port and frees the handle. NULL is fine. */
VX_API void vx_close(vx_indicator* ind);

/* The address that goes into every frame: 1 to 99, the frame's two address digits. 100 to 999
 * (which would reach the indicator at their first two digits) give VX_E_ARGUMENT, other values
 * VX_E_ADDRESS, and no change. Another address is another indicator: the records count as not
 * read, so the next vx_change_* reads that indicator's record first. */
VX_API int vx_set_address(vx_indicator* ind, int32_t address);
VX_API int vx_get_address(vx_indicator* ind, int32_t* address);

/* The seven status flags of a weight reply, each 1 (on) or 0. */
typedef struct vx_flags {
  int32_t zero, tare, gross, hold, low, high, stable;
} vx_flags;

/* A weight reading's number and unit, read from the reply's weight field (11 characters after
 * the status byte): spaces, an optional sign, digits with at most one decimal point, spaces
 * and a unit of letters, such as "  +12.50 kg". Text of another shape gives has_value 0 and
 * value 0: nothing is guessed. The unit stays when a field with no digits ends in one
 * ("   OL    kg": an overload in kg), as vxctl and vxd show it; "" otherwise. */
typedef struct vx_weight {
  double value;
  int32_t has_value;
  char unit[16]; /* UTF-8, "" when none */
  vx_flags flags;
} vx_weight;

/* One weight exchange. On VX_OK, `text` (when not NULL) receives the whole reply as text, the
 * frame's echo and line end included, and `weight` (when not NULL) its parse and flags. On a
 * failed exchange neither is written and the last reading stays. */
VX_API int vx_read_weight(vx_indicator* ind, char* text, size_t text_size, vx_weight* weight);

/* The last reading kept in the handle, without an exchange, with the flags of that reading's
 * own reply ("No data.", no value and every flag 0 before the first). */
VX_API int vx_last_weight(vx_indicator* ind, char* text, size_t text_size, vx_weight* weight);

/* The indicator's keys. */
typedef enum vx_key {
  VX_KEY_NULL = 0,           /* zero the weight */
  VX_KEY_TARE = 1,           /* tare */
  VX_KEY_PRINT_BATCHING = 2, /* print the batching record */
  VX_KEY_PRINT_RESULT = 3,   /* print the batching result */
  VX_KEY_BATCHING_START = 4, /* start batching; waits 3 s for the reply */
  VX_KEY_BATCHING_END = 5    /* end batching */
} vx_key;

VX_API int vx_press(vx_indicator* ind, vx_key key);

/* Makes batching `code` the current one: -9999 to 99999, else VX_E_ARGUMENT. */
VX_API int vx_select_batching(vx_indicator* ind, int32_t code);

/* The batching record. Each value travels in five characters, the sign included: -9999 to
 * 99999, else VX_E_ARGUMENT and nothing is kept or sent. `under` is 64 bits wide here and on
 * the interface, in the same range. */
typedef struct vx_batching {
  int32_t code, final, optional, preliminary, fall, over;
  int64_t under;
  int32_t zeroband;
} vx_batching;

/* The handle's copy of the record, without an exchange. */
VX_API int vx_get_batching(vx_indicator* ind, vx_batching* record);
VX_API int vx_put_batching(vx_indicator* ind, const vx_batching* record);
/* From the indicator into the handle's copy, and into *record when not NULL. A reply that
 * ends early leaves the values it did not carry as they were. */
VX_API int vx_upload_batching(vx_indicator* ind, vx_batching* record);
/* *record (when not NULL) into the handle's copy, then the copy to the indicator: the whole
 * record as it stands, read from the indicator or not (vx_change_batching reads first). */
VX_API int vx_download_batching(vx_indicator* ind, const vx_batching* record);

/* A change of one field of a record: a vx_batching_field, or a setting number. */
typedef struct vx_change {
  int32_t field;
  int64_t value;
} vx_change;

typedef enum vx_batching_field {
  VX_BT_CODE,
  VX_BT_FINAL,
  VX_BT_OPTIONAL,
  VX_BT_PRELIMINARY,
  VX_BT_FALL,
  VX_BT_OVER,
  VX_BT_UNDER,
  VX_BT_ZEROBAND
} vx_batching_field;

/* Changes the fields named in `changes` (`count` of them) on the indicator and leaves the
 * others as the indicator holds them: the record is read first unless this handle has read
 * or sent it at this address since its last vx_put_*, vx_open or address change, then sent. With
 * `verify` it is read back and compared: VX_E_MISMATCH when it differs (vx_last_failure names the
 * fields). *sent (when not NULL) receives the record sent. Every value is checked before anything
 * is sent. */
VX_API int vx_change_batching(vx_indicator* ind, const vx_change* changes, size_t count, int verify,
                              vx_batching* sent);

/* The system settings record, indexed by setting number: value[n] for n in 1-10, 18-24,
 * 40-43 and 50-52; the other slots are not settings and are ignored (0 when read). */
#define VX_SETTING_SLOTS 53
typedef struct vx_system {
  int32_t value[VX_SETTING_SLOTS];
} vx_system;

/* The setting numbers in the order the indicator sends them: fills up to `cap` of them and
 * returns how many there are (24). */
VX_API int vx_setting_numbers(int32_t* numbers, size_t cap);

/* One setting of the handle's copy; VX_E_SETTING for a number that is not a setting. A setting
 * one character wide takes 0 to 9, two wide -9 to 99, else VX_E_ARGUMENT and no change. */
VX_API int vx_get_setting(vx_indicator* ind, int32_t number, int32_t* value);
VX_API int vx_put_setting(vx_indicator* ind, int32_t number, int32_t value);
/* The whole copy, as for the batching record. */
VX_API int vx_get_system(vx_indicator* ind, vx_system* record);
VX_API int vx_put_system(vx_indicator* ind, const vx_system* record);
VX_API int vx_upload_system(vx_indicator* ind, vx_system* record);
VX_API int vx_download_system(vx_indicator* ind, const vx_system* record);
/* As vx_change_batching, by setting number. */
VX_API int vx_change_system(vx_indicator* ind, const vx_change* changes, size_t count, int verify,
                            vx_system* sent);

/* The last frame sent and the last reply accepted, as text, line ends included. */
VX_API int vx_last_frame(vx_indicator* ind, char* text, size_t text_size);
VX_API int vx_last_reply(vx_indicator* ind, char* text, size_t text_size);

/* The line that says why the handle's last call failed, in the words vxctl prints: the cause,
 * the operation, the device and the address; "" after a success. */
VX_API int vx_last_failure(vx_indicator* ind, char* text, size_t text_size);

/* Recovery of a lost line, off until turned on. With `enabled` not 0, a call that finds the
 * line lost (the device server closed or reset the connection or sent its own refusal, the
 * adapter was unplugged, the other end of a pseudo-terminal went away) closes the port, and
 * the first call once a wait has passed opens it again with the device, rate and address of
 * the open, then does its work. The wait is 0.1 s after the loss, twice the last after each
 * attempt that fails, at most 5 s, and 0.1 s again once a call has worked. A call before the
 * wait has passed sends nothing and returns VX_E_PORT at once; vx_last_failure then says the
 * line is lost, how, and when it is tried next. Turning it off leaves a lost line closed:
 * open it again with a new handle. */
VX_API int vx_set_recovery(vx_indicator* ind, int enabled);

/* How a read ends. Framed, the default (`framed` not 0): as soon as the bytes received form
 * the reply the command accepts (the weight's 22 bytes ending in CR LF, a record's length
 * ending in CR LF, a key's first CR LF), and input left over from an earlier reply is thrown
 * away before each frame. With `framed` 0 it reads as the COM server does: each read ends on
 * the 20 ms gap after its last byte, about 20 ms later per exchange; for diagnosis, or to
 * compare with the automation server on the same line. */
VX_API int vx_set_framing(vx_indicator* ind, int framed);

/* What the recovery did, each event told once. */
typedef enum vx_note_kind {
  VX_NOTE_NONE = 0,     /* no note waiting */
  VX_NOTE_LOST = 1,     /* the line was lost */
  VX_NOTE_RECOVERED = 2 /* the line works again */
} vx_note_kind;
typedef struct vx_note {
  int32_t kind;   /* a vx_note_kind */
  double seconds; /* VX_NOTE_RECOVERED: how long the line was away */
} vx_note;

/* Takes the oldest note not taken yet into *note, and its words into text: "the line to the
 * indicator at address 1 on rfc2217://ds:4001 was lost (the device server closed the
 * connection); connected again after 2.3 s". With none waiting, note->kind is VX_NOTE_NONE
 * and text "". The latest 32 notes are kept. */
VX_API int vx_take_note(vx_indicator* ind, vx_note* note, char* text, size_t text_size);

#ifdef __cplusplus
}
#endif

#endif /* VX_VX_H */
