#!/usr/bin/env python3
"""The unity-batch clash check against small sources with and without a clash planted in them."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check_unity_batch.py")

# (case, batch size, sources in batch order, names the check must report; empty: no clash)
CASES = [
    ("static variables of the same name", 8,
     ["STATIC UINTN  mCount;\n", "static UINTN mCount = 0;\n"], ["mCount"]),
    ("static functions over several lines", 8,
     ["STATIC\nEFI_STATUS\nEFIAPI\nHelper (\n  IN UINTN  A\n  )\n{\n  return 0;\n}\n",
      "STATIC VOID Helper (VOID) { }\n"], ["Helper"]),
    ("static array among other declarators", 8,
     ["STATIC UINT8  mA, mTable[4] = { 1, 2 };\n", "STATIC CONST UINT8  mTable[] = { 3 };\n"], ["mTable"]),
    ("macro of one file used by a later one", 8,
     ["#define LIMIT  4\nUINTN  Use (VOID) { return LIMIT; }\n",
      "UINTN  Other (VOID) { return LIMIT; }\n"], ["LIMIT"]),
    ("macro continued over lines", 8,
     ["#define CHECK(X) \\\n  do { } while (0)\n", "VOID F (VOID) { CHECK (1); }\n"], ["CHECK"]),
    ("macro undefined at the end of its file", 8,
     ["#define LIMIT  4\nUINTN  Use (VOID) { return LIMIT; }\n#undef LIMIT\n",
      "UINTN  Other (VOID) { return LIMIT; }\n"], []),
    ("static in the continued body of an undefined macro", 8,
     ["#define DECLARE_COUNTER \\\n  STATIC UINTN  mCounter;\n#undef DECLARE_COUNTER\n",
      "STATIC UINTN  mCounter;\n"], []),
    ("same static names in different batches", 1,
     ["STATIC UINTN  mCount;\n", "STATIC UINTN  mCount;\n"], []),
    ("names only in comments, strings and function bodies", 8,
     ["#define LIMIT  4\nVOID F (VOID) { static int mLocal; }\n",
      "/* LIMIT */\n// STATIC UINTN mCount;\nCHAR8 *S = \"LIMIT\";\nVOID G (VOID) { static int mLocal; }\n"], []),
    ("external names and prototypes", 8,
     ["UINTN  mShared;\nVOID F (VOID);\n", "extern UINTN  mShared;\nVOID F (VOID);\n"], []),
]


class CheckUnityBatchTest(unittest.TestCase):
    def test_cases(self):
        for name, size, sources, clashes in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                paths = []
                for i, text in enumerate(sources):
                    paths.append(os.path.join(tmp, f"File{i}.c"))
                    with open(paths[-1], "w") as f:
                        f.write(text)
                run = subprocess.run([sys.executable, CHECK, str(size)] + paths, capture_output=True, text=True)
                self.assertEqual(run.returncode, 1 if clashes else 0, run.stdout)
                reported = run.stdout.splitlines()
                self.assertEqual(len(reported), len(clashes), run.stdout)
                for line, clash in zip(reported, clashes):
                    self.assertIn(f"'{clash}'", line)
                    self.assertTrue(line.startswith(paths[1]), line)


if __name__ == "__main__":
    unittest.main()
