#!/usr/bin/env python3
"""The check of device/Android.bp finds the faults it is there for.

Usage: check_android_bp_test.py ANDROID_BP SOURCE_ROOT SOURCES_BY_ARCH

Each case edits a copy of the real file and runs the check on it.
"""
import io
import os
import sys
import tempfile
import unittest
from contextlib import redirect_stdout

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_android_bp  # noqa: E402

BP, ROOT, BY_ARCH = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)

ARM_EXCLUDES = """        arm: {
            exclude_srcs: [
                "effect/sample_ops_avx2.cpp",
                "effect/sample_ops_sse2.cpp",
            ],
        },
"""

APPEND = None  # as "text to replace": the replacement is appended to the file

# name, edits (text to replace, replacement), whether the check passes
CASES = [
    ("x86_kernels_built_for_arm", [(ARM_EXCLUDES, "")], False),
    # Soong takes exclude_srcs out of every source, an architecture's own included.
    ("neon_excluded_then_listed_for_arm",
     [('    srcs: [\n        "effect/*.cpp",',
       '    exclude_srcs: ["effect/sample_ops_neon.cpp"],\n    srcs: [\n        "effect/*.cpp",'),
      ("        arm: {\n", '        arm: {\n            srcs: ["effect/sample_ops_neon.cpp"],\n')],
     False),
    ("a_folder_missing", [('        "noise/*.cpp",\n', "")], False),
    ("a_source_listed_twice",
     [('        "noise/*.cpp",\n',
       '        "noise/*.cpp",\n        "noise/noise_list.cpp",\n')], False),
    ("no_symbolic_binding", [('        "-Wl,-Bsymbolic-functions",\n', "")], False),
    # Unloadable: a dlclose would unmap the code the library's threads run.
    ("not_resident", [('        "-Wl,-z,nodelete",\n', "")], False),
    ("symbolic_binding_of_data_too",
     [('"-Wl,-Bsymbolic-functions"', '"-Wl,-Bsymbolic"')], False),
    ("exceptions_on", [('"-fno-exceptions"', '"-fexceptions"')], False),
    # Without hidden visibility every name of the library is exported.
    ("default_visibility", [('        "-fvisibility=hidden",\n', "")], False),
    ("visibility_turned_back",
     [('"-fvisibility=hidden",', '"-fvisibility=hidden",\n        "-fvisibility=default",')],
     False),
    ("inline_functions_exported", [('"-fvisibility-inlines-hidden",', "")], False),
    ("not_a_vendor_module", [("    vendor: true,\n", "")], False),
    ("another_install_folder", [('"soundfx"', '"hw"')], False),
    ("a_third_shared_library",
     [('        "libkivraaudioutils",\n', '        "libkivraaudioutils",\n        "libutils",\n')],
     False),
    ("an_unknown_architecture",
     [("        x86_64: {", "        mips: {},\n        x86_64: {")], False),
    ("a_tool_beside_the_library_is_ignored",
     [(APPEND, '\ncc_binary {\n    name: "harkd-ctl",\n    vendor: true,\n'
               '    srcs: ["tools/*.cpp"],\n}\n')],
     True),
    ("two_modules_of_that_name",
     [(APPEND, '\ncc_library_shared {\n    name: "libhushtone",\n'
               '    srcs: ["effect/*.cpp"],\n}\n')],
     False),
    ("not_blueprint", [("cc_library_shared {", "cc_library_shared {{")], False),
]


class AndroidBpCheckTest(unittest.TestCase):
    def run_check(self, text):
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "Android.bp")
            with open(path, "w") as f:
                f.write(text)
            out = io.StringIO()
            with redirect_stdout(out):
                status = check_android_bp.main(["check", path, ROOT, BY_ARCH])
            return status, out.getvalue()

    def test_the_real_file_passes(self):
        with open(BP) as f:
            status, out = self.run_check(f.read())
        self.assertEqual(status, 0, out)

    def test_faults_are_found(self):
        with open(BP) as f:
            original = f.read()
        for name, edits, passes in CASES:
            with self.subTest(name):
                text = original
                for old, new in edits:
                    if old is APPEND:
                        text += new
                    else:
                        self.assertIn(old, text, "the case no longer applies to the file")
                        text = text.replace(old, new, 1)
                status, out = self.run_check(text)
                self.assertEqual(status == 0, passes, out)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
