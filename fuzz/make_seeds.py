#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a small, meaningful input in the layout the target reads; the
fuzzer grows the rest. Run from anywhere: python3 fuzz/make_seeds.py
"""
import os
import re
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def level_range():
    """The noise level range as noise/noise_level.h defines it."""
    with open(os.path.join(HERE, '..', 'noise', 'noise_level.h')) as f:
        text = f.read()
    value = {}
    for name in ('MIN', 'MAX', 'DEFAULT'):
        m = re.search(r'constexpr int32_t HUSHTONE_%s_LEVEL = (-?\d+);' % name, text)
        if m is None:
            raise SystemExit('noise_level.h: no HUSHTONE_%s_LEVEL' % name)
        value[name] = int(m.group(1))
    return value['MIN'], value['MAX'], value['DEFAULT']


MIN_LEVEL, MAX_LEVEL, DEFAULT_LEVEL = level_range()
MID_LEVEL = (MIN_LEVEL + MAX_LEVEL) // 2


def write(target, name, data):
    d = os.path.join(HERE, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)


def be16(v):
    return struct.pack('>H', v & 0xFFFF)


def be32(v):
    return struct.pack('>I', v & 0xFFFFFFFF)


def f32(v):
    return struct.pack('>f', v)


# --- fuzz_effect_process: ops (op byte % 9) ---
P_PROCESS, P_ENABLE, P_TIMEDOUT, P_DISABLE, P_GAIN, P_FLAG, P_RING, P_FORMAT, P_VOLUME = range(9)
# The format op's byte: bit 0 float, bits 1 and 2 both set a refused (in
# place) configuration.
FORMAT_16, FORMAT_FLOAT, FORMAT_REFUSED = 0, 1, 7


def proc(frames, shape=0, shape2=0, samples=b''):
    size = bytes([frames]) if frames < 0x80 else bytes([0x80]) + be16(frames)
    return bytes([P_PROCESS, shape, shape2]) + size + samples


# The target takes a level's byte, and a gain id's low byte, as an offset
# into the level range.
def gain(level, g, s):
    return bytes([P_GAIN]) + be32(level - MIN_LEVEL) + f32(g) + f32(s)


def enable_at(level):
    return bytes([P_ENABLE, level - MIN_LEVEL])


write('fuzz_effect_process', 'inactive_accumulate',
      proc(4, samples=be16(30000) * 4 + be16(10000) * 4))
write('fuzz_effect_process', 'active_half_gain',
      gain(MID_LEVEL, 0.5, 7.0) + enable_at(MID_LEVEL) + proc(16))
write('fuzz_effect_process', 'helper_path',
      bytes([P_RING, 1]) + gain(MIN_LEVEL + 22, 0.25, 7.9) + enable_at(MIN_LEVEL + 22) +
      proc(8))
write('fuzz_effect_process', 'forced_software_gain',
      bytes([P_RING, 1, P_FLAG, 2]) + gain(DEFAULT_LEVEL, 2.0, -2.7) + bytes([P_TIMEDOUT]) +
      proc(8))
write('fuzz_effect_process', 'in_place_and_realloc',
      bytes([P_TIMEDOUT]) + proc(200, shape=0x03) + proc(0x100, shape=0x01) + proc(1))
write('fuzz_effect_process', 'bad_descriptors',
      proc(3, shape2=0x30) + proc(0) + proc(2, shape=0x0C) + proc(2, shape2=0x0F) +
      bytes([P_DISABLE]))


# Float samples as the buffers hold them (the machine's order).
def floats(*values):
    return b''.join(struct.pack('<f', v) for v in values)


NAN, INF = float('nan'), float('inf')
write('fuzz_effect_process', 'float_gain_beyond_full_scale',
      bytes([P_FORMAT, FORMAT_FLOAT]) + gain(MID_LEVEL, 0.5, 7.0) + enable_at(MID_LEVEL) +
      proc(4, samples=floats(0.9, -0.9, 1.25, 3.0, 0.0, -0.0, 1e-40, -1e-40) +
           floats(0.9, -0.9, 0.5, 1.0, 0.0, -0.0, 1e-40, 2e-45)))
write('fuzz_effect_process', 'float_specials',
      bytes([P_FORMAT, FORMAT_FLOAT]) + gain(MIN_LEVEL, 2.0, 3.0) + enable_at(MIN_LEVEL) +
      proc(4, samples=floats(NAN, INF, -INF, 3e38, 2 ** -101, -2 ** -102, 2 ** -126, 1.0) +
           floats(1.0, -INF, 1.0, 3e38, -2 ** -140, 2 ** -149, -2 ** -127, NAN)))
write('fuzz_effect_process', 'float_helper_and_inactive',
      bytes([P_FORMAT, FORMAT_FLOAT, P_RING, 1]) + enable_at(MAX_LEVEL) + proc(8) +
      bytes([P_DISABLE]) + proc(8, shape=0x01))
write('fuzz_effect_process', 'float_misaligned',
      bytes([P_FORMAT, FORMAT_FLOAT]) + proc(4, shape2=0xC0, samples=b'\x01') +
      proc(4, shape2=0x80, samples=b'\x02'))
write('fuzz_effect_process', 'format_switches',
      enable_at(MID_LEVEL) + proc(4) + bytes([P_FORMAT, FORMAT_FLOAT]) + proc(4) +
      bytes([P_FORMAT, FORMAT_REFUSED]) + proc(4) + bytes([P_FORMAT, FORMAT_16]) + proc(4))


# The volume op's byte: 0 unity, 1 a quarter, 2 the words that follow
# (left, then right unless bit 3 says both alike); bits 4 and 5 both set a
# command of another size than 8, which is not taken.
VOLUME_UNITY, VOLUME_QUARTER = 0, 1


def volume_words(left, right):
    return bytes([P_VOLUME, 2]) + be32(left) + be32(right)


write('fuzz_effect_process', 'volume_after_disable',
      enable_at(MID_LEVEL) + proc(4) + bytes([P_DISABLE, P_VOLUME, VOLUME_QUARTER]) + proc(8) +
      volume_words(0x800000, 0x200000) + proc(8, shape=0x01) + bytes([P_VOLUME, 0x33]) + proc(4))
# A level changed under a ring that plays on: the gain ramps over the
# buffers that follow, a new target half-way starts from where it got to.
write('fuzz_effect_process', 'ramps',
      gain(MID_LEVEL, 1.0, 4.0) + enable_at(MID_LEVEL) + proc(0x100) + gain(MID_LEVEL, 0.25, 9.0) +
      proc(0x1000) + proc(0x1000) + gain(MID_LEVEL, 0.75, 1.0) + proc(0x1000) + bytes([P_RING, 1]) +
      proc(0x1000) + gain(MID_LEVEL, 0.75, 14.0) + proc(0x1000) + bytes([P_RING, 0]) + proc(0x800))
write('fuzz_effect_process', 'float_ramps',
      bytes([P_FORMAT, FORMAT_FLOAT]) + gain(MID_LEVEL, 0.5, 0.0) + enable_at(MID_LEVEL) + proc(8) +
      gain(MID_LEVEL, 65535.0, 0.0) + proc(0x1000, shape=0x01) + enable_at(MIN_LEVEL) + proc(8))


# --- daemon frames, shared by the two client targets ---
def frame(code, payload):
    return be16(code) + be16(len(payload)) + payload


def noise_reply(status=0, length=98, age=5):
    p = be16(status) + be16(7) + be32(age) + b''.join(be32(1000 * i) for i in range(21))
    p += be16(1) + be16(2) + be16(3)
    return (p + b'\0' * max(0, length - len(p)))[:length]


REPLIES = [
    ('noise', frame(0x800A, noise_reply())),
    ('noise_short', frame(0x800A, noise_reply(length=97))),
    ('noise_failed', frame(0x800A, noise_reply(status=1))),
    ('noise_long', frame(0x800A, noise_reply(length=120))),
    ('mode_times', frame(0x800E, be16(0) + be32(1000) + be32(2000))),
    ('mode_times_odd', frame(0x800E, be16(0) + b'\1\2\3\4\5')),
    ('key_value', frame(0x800F, be16(0) + be32(1) + be32(258))),
    ('key_value_short', frame(0x800F, be16(0) + b'\0' * 7)),
    ('version', frame(0x800B, be16(0) + b'dsp 1.0\0')),
    ('version_empty', frame(0x800B, be16(0))),
    ('notify', frame(0x0001, b'\0\1')),
    ('status_replies', b''.join(frame(c | 0x8000, be16(0)) for c in
                                (0x4000, 0x0100, 0x0101, 0x0003, 0x0004, 0x0005, 0x0009,
                                 0x000C)) + frame(0x0004, b'')),
    ('unknown', frame(0x800D, b'\1\2') + frame(0x0002, b'')),
]

# --- fuzz_harkd_stream: mask, control request (its code, or 0 for none),
# value, disconnect, then the stream ---
ALL = be32(0xFFFFFFFF)
NO_CONTROL = be16(0)
for name, stream in REPLIES:
    write('fuzz_harkd_stream', name, ALL + NO_CONTROL + be16(0) + b'\0' + stream)
write('fuzz_harkd_stream', 'pre_enable_completed',
      ALL + be16(0x0007) + be16(258) + b'\0' + frame(0x8008, be16(0)) + frame(0x8007, be16(0)))
write('fuzz_harkd_stream', 'pre_enable_failed',
      ALL + be16(0x4001) + be16(1) + b'\0' + frame(0x8008, be16(5)))
write('fuzz_harkd_stream', 'cut_inside_payload',
      ALL + NO_CONTROL + be16(0) + b'\0' + frame(0x800A, noise_reply())[:50])
write('fuzz_harkd_stream', 'announces_65535',
      ALL + NO_CONTROL + be16(0) + b'\0' + be16(0x800B) + be16(0xFFFF) + be16(0) + b'x' * 40)
write('fuzz_harkd_stream', 'own_disconnect',
      ALL + be16(0x0006) + be16(5) + b'\x0f' + frame(0x800A, noise_reply()) * 3)
write('fuzz_harkd_stream', 'few_slots',
      be32(1 << 12) + NO_CONTROL + be16(0) + b'\0' + frame(0x8004, be16(0)) +
      frame(0x800A, noise_reply()))

# --- fuzz_harkd_dispatch: mask, waiting control request (its code, or 0 for
# none), its payload bytes, socket mode, then frames: flags, code, size,
# payload. Flag 0x80 takes the code as it stands; the seeds name every code
# so (the target maps other values onto the protocol's codes). ---
NAMED = 0x80


def dframe(code, payload):
    flags = NAMED | (1 if code & 0x8000 else 0)
    n = len(payload)
    size = bytes([n]) if n < 0x80 else bytes([0x80]) + be16(n)
    return bytes([flags]) + be16(code & 0x7FFF) + size + payload


def from_wire(stream):
    out = b''
    while len(stream) >= 4:
        code = struct.unpack('>H', stream[:2])[0]
        n = struct.unpack('>H', stream[2:4])[0]
        out += dframe(code, stream[4:4 + n])
        stream = stream[4 + n:]
    return out


NO_PENDING = be16(0)
for name, stream in REPLIES:
    write('fuzz_harkd_dispatch', name, ALL + NO_PENDING + be16(0) + b'\1' + from_wire(stream))
write('fuzz_harkd_dispatch', 'pre_enable_sent',
      ALL + be16(0x0007) + be16(0x0102) + b'\1' + dframe(0x8008, be16(0)))
write('fuzz_harkd_dispatch', 'pre_enable_no_socket',
      ALL + be16(0x4001) + be16(0x0001) + b'\0' + dframe(0x8008, be16(0)))
write('fuzz_harkd_dispatch', 'pre_enable_peer_closed',
      ALL + be16(0x0006) + be16(0x0001) + b'\2' + dframe(0x8008, be16(0)))
write('fuzz_harkd_dispatch', 'unknown_code',
      ALL + NO_PENDING + be16(0) + b'\0' + dframe(0x800D, b'\0\0'))


# --- fuzz_effect_command: per command: gate, code, nulls, command size,
# command bytes, [set-parameter shape], reply size ---
def cmd(code, data=b'', reply=0, nulls=0, shape=None, picks=b''):
    if code == 5 and len(data) in (20, 24):
        size = bytes([1 if len(data) == 24 else 0])
    elif code == 10 and len(data) == 8:
        size = b'\0'
    elif len(data) < 0x80 and code not in (5, 10):
        size = bytes([len(data)])
    else:
        size = b'\x80' + be16(len(data))
    out = b'\0' + bytes([code, nulls]) + size + data + picks
    if code in (5, 8) and len(data) >= 16:
        out += bytes([0 if shape is None else shape])
    return out + (b'\0' if reply is None else bytes([reply]))


def param(pid, value):
    return struct.pack('<iII', 0, 4, len(value)) + struct.pack('<i', pid) + value


ENABLE, DISABLE = cmd(3, b''), cmd(4, b'')
write('fuzz_effect_command', 'enable_disable_enable', ENABLE + DISABLE + ENABLE + ENABLE)
write('fuzz_effect_command', 'set_gain_entries',
      cmd(5, param(MID_LEVEL, struct.pack('<ff', 0.5, 7.0))) +
      cmd(5, param(MIN_LEVEL, struct.pack('<ff', 1.0, 1.0))) +
      cmd(5, param(MAX_LEVEL, struct.pack('<i', 1))))
write('fuzz_effect_command', 'set_flags',
      cmd(5, param(-1, struct.pack('<i', 1))) + cmd(5, param(-2, struct.pack('<i', 120))) +
      cmd(5, param(0, struct.pack('<i', 1))) + cmd(5, param(-3, struct.pack('<ii', 1, 2))) +
      ENABLE)
write('fuzz_effect_command', 'bad_set_param',
      cmd(5, param(MID_LEVEL, b'')) + cmd(5, struct.pack('<iII', 0, 8, 4) + b'\0' * 12) +
      cmd(5, param(-1, struct.pack('<i', 1)), nulls=0x0C))
write('fuzz_effect_command', 'config_and_volume',
      cmd(1, b'\0' * 64) + cmd(14, b'') + cmd(10, struct.pack('<II', 5, 6)) +
      cmd(10, b'', nulls=0xC0) + cmd(14, b'', reply=0x80) + b'\0\0')
# effect_config_t of a 64-bit host; FillHalf's pick 0x3F keeps each half.
def half(fmt, access, channels=3, mask=0x1F):
    return struct.pack('<QQIIQQQBBH4x', 0, 0, 48000, channels, 0, 0, 0, fmt, access, mask)


KEEP_HALVES = b'\x3f\x3f'
write('fuzz_effect_command', 'set_config_offers',
      cmd(0, b'', reply=0) +
      cmd(1, half(5, 1) + half(5, 2), picks=KEEP_HALVES) +
      cmd(1, half(1, 1) + half(1, 2), picks=KEEP_HALVES) +
      cmd(1, half(1, 1) + half(1, 0), picks=KEEP_HALVES) +
      cmd(1, half(0xEE, 0xEE, 0xDEAD, mask=0x03) + half(1, 0, mask=0x0F), picks=KEEP_HALVES))
# Float accepted; a half that names no format takes the one held (16-bit named
# by the input alone is then refused, float named alone accepted); back to
# 16-bit; GET_CONFIG after each.
write('fuzz_effect_command', 'format_switches',
      cmd(1, half(5, 1) + half(5, 2), picks=KEEP_HALVES) + cmd(14, b'') +
      cmd(1, half(1, 1, mask=0x08) + half(0xEE, 0xEE, 0xDEAD, mask=0), picks=KEEP_HALVES) +
      cmd(1, half(5, 1, mask=0x08) + half(0xEE, 0xEE, 0xDEAD, mask=0), picks=KEEP_HALVES) +
      cmd(14, b'') + cmd(1, half(1, 1) + half(1, 2), picks=KEEP_HALVES) + cmd(14, b''))


def get_param(pid, psize=4):
    return struct.pack('<iIIi', 0, psize, 8, pid)


write('fuzz_effect_command', 'get_param',
      cmd(5, param(-2, struct.pack('<i', 480))) + cmd(8, get_param(-2), reply=1) +
      cmd(8, get_param(MID_LEVEL), reply=2) + cmd(8, get_param(0), reply=1) +
      cmd(8, get_param(7), reply=0) + cmd(8, get_param(1, psize=0), reply=1) +
      cmd(8, get_param(MID_LEVEL + 5), reply=1))
# EFFECT_CMD_DUMP is picked by the code byte 0xD0; the byte after the
# command's data picks the descriptor: 0 the pipe read back, 1 a pipe whose
# reader is gone, 2 a read end, 3 a closed number, 4 a negative number.
DUMP = 0xD0
write('fuzz_effect_command', 'dump_targets',
      cmd(DUMP, b'\0' * 4, picks=b'\0') + ENABLE + cmd(DUMP, b'\0' * 4, picks=b'\0') +
      cmd(DUMP, b'\0' * 4, picks=b'\1') + cmd(DUMP, b'\0' * 4, picks=b'\2') +
      cmd(DUMP, b'\0' * 4, picks=b'\3') + cmd(DUMP, b'\0' * 4, picks=b'\4' + be32(7)) +
      cmd(DUMP, b'\0' * 8, picks=b'\0') + cmd(DUMP, b'', picks=b'\0') + DISABLE +
      cmd(DUMP, b'\0' * 4, picks=b'\0', nulls=0x0C))
write('fuzz_effect_command', 'invalid_codes',
      cmd(6, b'') + cmd(7, b'') + cmd(9, b'') + cmd(12, b'') + cmd(13, b'') + cmd(16, b'') +
      b'\0\xe0' + be32(0x10000) + b'\0\0\0' + cmd(3, b'', nulls=0x03))
