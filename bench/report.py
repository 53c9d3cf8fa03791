#!/usr/bin/env python3
"""Prints the benchmark table and the targets from one run.

Usage: report.py BENCH_JSON CALLGRIND_JSONL [ARM_JSONL [AARCH64_JSONL]] [--markdown]
BENCH_JSON is Google Benchmark's JSON output of hushtone_bench,
CALLGRIND_JSONL the output of bench/callgrind.sh, ARM_JSONL and
AARCH64_JSONL those of bench/qemu_icount.sh for the armhf and aarch64
builds (any of them may be missing).
Exit status 1 when a benchmark failed (wrong output) or a buffer allocated.
"""
import json
import os
import sys


def load_bench(path):
    with open(path) as f:
        data = json.load(f)
    return data.get("context", {}), data.get("benchmarks", [])


def load_callgrind(path):
    runs = {}
    if not path or not os.path.exists(path):
        return runs
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line:
                r = json.loads(line)
                keep = r["mode"] in ("lib", "server", "ramp")
                key = (r["path"], r["frames"], r["variant"] if keep else "-", r["mode"])
                runs[key] = r["ir_per_sample"]
    return runs


PATHS = ["gain", "helper", "inactive", "gain-float", "helper-float", "inactive-float"]


def base_name(b):
    # "process/gain/480/sse2/iterations:1500/manual_time" -> parts
    return [p for p in b["name"].split("/") if ":" not in p and p != "manual_time"]


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    markdown = "--markdown" in sys.argv
    context, benches = load_bench(args[0])
    cg = load_callgrind(args[1] if len(args) > 1 else None)
    arm = load_callgrind(args[2] if len(args) > 2 else None)
    arm64 = load_callgrind(args[3] if len(args) > 3 else None)
    failed = []
    process = {}
    fanout = {}
    latency = {}
    changing = {}
    ring = {}
    for b in benches:
        parts = base_name(b)
        if b.get("error_occurred"):
            failed.append("%s: %s" % ("/".join(parts), b.get("error_message", "")))
            continue
        if parts[0] == "process":
            process[(parts[1], int(parts[2]), parts[3])] = b
        elif parts[0] == "fanout_delivery":
            fanout[("direct", int(parts[1]))] = b
        elif parts[0] == "fanout_reply":
            fanout[("reply", int(parts[1]))] = b
        elif parts[0] == "enable_to_delivery":
            latency["enable"] = b
        elif parts[0] == "frame_counts":
            changing[parts[2]] = b
        elif parts[0] in ("ramp", "follow"):
            ring[(parts[0], parts[2])] = b

    sep = "|" if markdown else " "

    def row(cells, widths):
        if markdown:
            return "| " + " | ".join(str(c) for c in cells) + " |"
        return " ".join(str(c).rjust(w) for c, w in zip(cells, widths))

    print("Effect_process, median ns per buffer, ratios from the same run")
    head = ["path", "frames", "kernels", "ns", "memcpy ns", "x memcpy", "ref ns", "ref/lib",
            "novec/lib", "Ir/sample", "allocs/buf"]
    widths = [14, 6, 7, 8, 9, 8, 8, 7, 9, 9, 10]
    print(row(head, widths))
    if markdown:
        print("|" + "---|" * len(head))
    variants = sorted({k[2] for k in process}, key=lambda v: ["scalar", "sse2", "neon", "avx2"].index(v)
                      if v in ["scalar", "sse2", "neon", "avx2"] else 9)
    for path in PATHS:
        for variant in variants:
            for frames in [240, 480, 960, 4096]:
                b = process.get((path, frames, variant))
                if not b:
                    continue
                ir = cg.get((path, frames, variant, "lib"))
                allocs = b.get("allocs_per_buffer", 0.0)
                if allocs != 0:
                    failed.append("process/%s/%d/%s allocates %g per buffer" % (path, frames, variant, allocs))
                print(row([path, frames, variant, "%.1f" % b["lib_ns"], "%.1f" % b["memcpy_ns"],
                           "%.2f" % b["x_memcpy"], "%.1f" % b["ref_ns"], "%.2f" % b["ref_speedup"],
                           "%.2f" % b["novec_speedup"], "%.3f" % ir if ir is not None else "-",
                           "%g" % allocs], widths))
    if changing:
        print()
        print("480 and 479 frames in turn, software gain, allocations counted after the first buffer")
        print(row(["layout", "ns/buffer", "allocs/buf", "work buffer frames"], [9, 9, 10, 18]))
        if markdown:
            print("|---|---|---|---|")
        for layout in ["separate", "trailing"]:
            b = changing.get(layout)
            if not b:
                continue
            allocs = b.get("allocs_per_buffer", 0.0)
            if allocs != 0:
                failed.append("frame_counts/%s allocates %g per buffer" % (layout, allocs))
            frames = int(b.get("work_buffer_frames", -1))
            print(row([layout, "%.1f" % b["lib_ns"], "%g" % allocs,
                       "none" if frames < 0 else frames], [9, 9, 10, 18]))
    if ring:
        print()
        print("480 frames, software gain: a buffer in a ramp, and one of a ring that follows the room,")
        print("against a plain one (times from the same run, interleaved, with the kernels the library")
        print("picks; instructions per sample with the kernels pinned to sse2, ramps only)")
        if markdown:
            print()
        head = ["buffer", "format", "kernels", "ns", "plain ns", "x plain", "Ir/sample", "plain Ir/sample"]
        widths = [7, 6, 7, 8, 8, 7, 9, 15]
        print(row(head, widths))
        if markdown:
            print("|" + "---|" * len(head))
        for kind in ["ramp", "follow"]:
            for fmt in ["pcm16", "float"]:
                b = ring.get((kind, fmt))
                if not b:
                    continue
                if b.get("allocations", 0) != 0:
                    failed.append("%s/480/%s allocates" % (kind, fmt))
                path = "gain-float" if fmt == "float" else "gain"
                ir = cg.get((path, 480, "sse2", "ramp")) if kind == "ramp" else None
                plain_ir = cg.get((path, 480, "sse2", "lib")) if kind == "ramp" else None
                ns = b[kind + "_ns"]
                print(row([kind, fmt, b.get("label", "-"), "%.1f" % ns, "%.1f" % b["plain_ns"],
                           "%.2f" % (ns / b["plain_ns"]), "%.3f" % ir if ir is not None else "-",
                           "%.3f" % plain_ir if plain_ir is not None else "-"], widths))
    server_rows = [(frames, variant, process.get(("gain-float", frames, variant)))
                   for variant in variants for frames in [240, 480, 960, 4096]]
    server_rows = [r for r in server_rows if r[2] and "server16_ns" in r[2]]
    if server_rows:
        print()
        print("Software gain with float samples against the audio server's way with a 16-bit effect")
        print("(the output and input converted to 16 bits, the 16-bit path, the output converted back)")
        if markdown:
            print()
        head = ["frames", "kernels", "float ns", "server ns", "server/float", "float Ir", "server Ir"]
        widths = [6, 7, 9, 10, 12, 8, 9]
        print(row(head, widths))
        if markdown:
            print("|" + "---|" * len(head))
        for frames, variant, b in server_rows:
            fi = cg.get(("gain-float", frames, variant, "lib"))
            si = cg.get(("gain-float", frames, variant, "server"))
            print(row([frames, variant, "%.1f" % b["lib_ns"], "%.1f" % b["server16_ns"],
                       "%.2f" % b["server16_over_lib"], "%.3f" % fi if fi is not None else "-",
                       "%.3f" % si if si is not None else "-"], widths))

    if cg:
        for path, title in [("gain", "software-gain path"), ("gain-float", "software-gain path, float")]:
            print()
            print("callgrind, instructions per sample of the yardsticks (%s)" % title)
            print(row(["frames", "memcpy", "ref", "ref novec"], [6, 8, 8, 9]))
            if markdown:
                print("|---|---|---|---|")
            for frames in [240, 480, 960, 4096]:
                vals = [cg.get((path, frames, "-", m)) for m in ["memcpy", "ref", "novec"]]
                print(row([frames] + ["%.3f" % v if v is not None else "-" for v in vals], [6, 8, 8, 9]))

    for counts, title in [(arm, "32-bit ARM (armhf build under qemu)"),
                          (arm64, "64-bit ARM (aarch64 build under qemu)")]:
        if not counts:
            continue
        print()
        print(title + ", instructions per sample")
        print(row(["path", "frames", "kernels", "Ir/sample"], [14, 6, 12, 9]))
        if markdown:
            print("|---|---|---|---|")
        widths = [14, 6, 12, 9]
        for path in PATHS:
            for variant in ["scalar", "neon"]:
                for frames in [240, 480, 960, 4096]:
                    v = counts.get((path, frames, variant, "lib"))
                    if v is not None:
                        print(row([path, frames, variant, "%.3f" % v], widths))
        for path in ["gain", "gain-float"]:
            for mode, label in [("memcpy", "memcpy"), ("ref", "reference"), ("novec", "ref novec")]:
                v = counts.get((path, 480, "-", mode))
                if v is not None:
                    print(row([path, 480, label, "%.3f" % v], widths))
        v = counts.get(("gain-float", 480, "neon", "server"))
        if v is not None:
            print(row(["gain-float", 480, "server, neon", "%.3f" % v], widths))

    if fanout:
        print()
        print("One level delivered to N listed instances")
        indent = "" if markdown else "  "
        print(indent + "direct: the delivery called with N listed instances (us: the whole delivery);")
        print(indent + "reply: N enabled instances, the simulator answers only the last request")
        print(indent + "(us: from the last enable to the last instance's level)")
        if markdown:
            print()
        print(row(["kind", "N", "us", "ns per instance"], [7, 5, 10, 16]))
        if markdown:
            print("|---|---|---|---|")
        for key in sorted(fanout):
            b = fanout[key]
            us = b["us_per_reply"] if key[0] == "reply" else b["ns_per_instance"] * key[1] / 1000.0
            print(row([key[0], key[1], "%.2f" % us, "%.1f" % b["ns_per_instance"]], [7, 5, 10, 16]))

    if latency:
        b = latency["enable"]
        print()
        print("Enable to delivery, simulator answering at once, against a bare socket ping-pong")
        print(row(["", "median us", "p99 us"], [18, 10, 10]))
        if markdown:
            print("|---|---|---|")
        print(row(["enable->delivery", "%.1f" % b["enable_median_us"], "%.1f" % b["enable_p99_us"]],
                  [18, 10, 10]))
        print(row(["socket ping-pong", "%.1f" % b["socket_median_us"], "%.1f" % b["socket_p99_us"]],
                  [18, 10, 10]))

    # Targets.
    print()
    print("Targets")
    results = []

    def target(text, value, ok, fmt="%.2f"):
        results.append(ok)
        print("  %-4s %s: %s" % ("met" if ok else "MISS", text, fmt % value if value is not None else "-"))

    default = variants[-1] if variants else None
    base = "sse2" if "sse2" in variants else ("scalar" if "scalar" in variants else default)
    g = process.get(("gain", 480, default))
    if g:
        target("gain 480, %s: reference / library >= 8" % default, g["ref_speedup"], g["ref_speedup"] >= 8)
    gb = process.get(("gain", 480, base))
    if gb and base != default:
        target("gain 480, %s: reference / library >= 8" % base, gb["ref_speedup"], gb["ref_speedup"] >= 8)
    ir = cg.get(("gain", 480, base, "lib"))
    if ir is not None:
        target("gain 480, %s: instructions per sample <= 2" % base, ir, ir <= 2.0, "%.3f")
    if gb:
        target("gain 480, %s: library / memcpy <= 12" % base, gb["x_memcpy"], gb["x_memcpy"] <= 12)
    ga = process.get(("gain", 480, "avx2"))
    if ga:
        target("gain 480, avx2: library / memcpy <= 6", ga["x_memcpy"], ga["x_memcpy"] <= 6)
    for v in [base, default] if base != default else [default]:
        ia = process.get(("inactive", 480, v))
        if ia:
            target("inactive 480, %s: library / memcpy <= 4" % v, ia["x_memcpy"], ia["x_memcpy"] <= 4)
    if latency:
        b = latency["enable"]
        ratio = b["enable_median_us"] / b["socket_median_us"]
        target("enable-to-delivery median / socket round trip <= 3", ratio, ratio <= 3)
    # On the real path the delivery to 10 instances lasts about a microsecond,
    # within the jitter of the thread that watches it; 100 is the small end there.
    for kind, small in [("direct", 10), ("reply", 100)]:
        if (kind, small) in fanout and (kind, 1000) in fanout:
            flat = fanout[(kind, 1000)]["ns_per_instance"] / fanout[(kind, small)]["ns_per_instance"]
            target("fan-out (%s): ns per instance at 1000 / at %d within 0.67..1.5" % (kind, small),
                   flat, 0.67 <= flat <= 1.5)
    an = arm.get(("gain", 480, "neon", "lib"))
    ar = arm.get(("gain", 480, "-", "ref"))
    if an is not None and ar is not None:
        target("armhf gain 480, neon: reference / library instructions >= 8 (count, not time)",
               ar / an, ar / an >= 8)
    # NEON is the 64-bit ARM baseline, so GCC vectorises the reference there
    # too: a figure, not a target.
    an = arm64.get(("gain", 480, "neon", "lib"))
    ar = arm64.get(("gain", 480, "-", "ref"))
    anv = arm64.get(("gain", 480, "-", "novec"))
    if an is not None and ar is not None and anv is not None:
        print("  -    aarch64 gain 480, neon: reference / library instructions: %.2f"
              " (reference without vectoriser: %.2f)" % (ar / an, anv / an))
    fl = cg.get(("gain-float", 480, base, "lib"))
    if fl is not None:
        target("gain-float 480, %s: instructions per sample <= 1.43 (the guard)" % base, fl, fl <= 1.43, "%.3f")
    for v in [base, default] if base != default else [default]:
        gf = process.get(("gain-float", 480, v))
        if gf:
            print("  -    gain-float 480, %s: library / memcpy of the float buffer: %.2f" % (v, gf["x_memcpy"]))
            if "server16_over_lib" in gf:
                target("gain-float 480, %s: the server's way with a 16-bit effect / the float path > 1 (time)" % v,
                       gf["server16_over_lib"], gf["server16_over_lib"] > 1)
        si = cg.get(("gain-float", 480, v, "server"))
        fi = cg.get(("gain-float", 480, v, "lib"))
        if si is not None and fi is not None:
            target("gain-float 480, %s: the same in instructions > 1" % v, si / fi, si > fi)
    an = arm.get(("gain-float", 480, "neon", "lib"))
    asv = arm.get(("gain-float", 480, "neon", "server"))
    if an is not None and asv is not None:
        target("armhf gain-float 480, neon: the server's way / the float path in instructions > 1", asv / an, asv > an)
    an = arm64.get(("gain-float", 480, "neon", "lib"))
    asv = arm64.get(("gain-float", 480, "neon", "server"))
    if an is not None and asv is not None:
        target("aarch64 gain-float 480, neon: the server's way / the float path in instructions > 1",
               asv / an, asv > an)
    allocs = max([b.get("allocs_per_buffer", 0.0) for b in process.values()] or [0.0])
    target("heap allocations per buffer in steady state == 0", allocs, allocs == 0, "%g")
    if changing:
        allocs = max(b.get("allocs_per_buffer", 0.0) for b in changing.values())
        target("heap allocations per buffer, 480 and 479 frames in turn (after the first) == 0",
               allocs, allocs == 0, "%g")

    if failed:
        print()
        print("FAILED:")
        for f in failed:
            print("  " + f)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
