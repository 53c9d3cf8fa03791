#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a small, meaningful input in the layout the target reads; the
fuzzer grows the rest. Run from anywhere: python3 fuzz/make_seeds.py
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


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


# --- fuzz_effect_process: ops (op byte % 7) ---
P_PROCESS, P_ENABLE, P_TIMEDOUT, P_DISABLE, P_GAIN, P_FLAG, P_RING = range(7)


def proc(frames, shape=0, shape2=0, samples=b''):
    size = bytes([frames]) if frames < 0x80 else bytes([0x80]) + be16(frames)
    return bytes([P_PROCESS, shape, shape2]) + size + samples


def gain(level, g, s):
    return bytes([P_GAIN]) + be32(level - 20) + f32(g) + f32(s)


write('fuzz_effect_process', 'inactive_accumulate',
      proc(4, samples=be16(30000) * 4 + be16(10000) * 4))
write('fuzz_effect_process', 'active_half_gain',
      gain(35, 0.5, 7.0) + bytes([P_ENABLE, 15]) + proc(16))
write('fuzz_effect_process', 'helper_path',
      bytes([P_RING, 1]) + gain(42, 0.25, 7.9) + bytes([P_ENABLE, 22]) + proc(8))
write('fuzz_effect_process', 'forced_software_gain',
      bytes([P_RING, 1, P_FLAG, 2]) + gain(50, 2.0, -2.7) + bytes([P_TIMEDOUT]) + proc(8))
write('fuzz_effect_process', 'in_place_and_realloc',
      bytes([P_TIMEDOUT]) + proc(200, shape=0x03) + proc(0x100, shape=0x01) + proc(1))
write('fuzz_effect_process', 'bad_descriptors',
      proc(3, shape2=0x30) + proc(0) + proc(2, shape=0x0C) + proc(2, shape2=0x0F) +
      bytes([P_DISABLE]))
