#!/usr/bin/env python3
"""Which functions of an armhf program hold NEON instructions.

  neon_confined.py --objdump TOOL --nm TOOL --neon-objects OBJ[;OBJ...] PROGRAM...

The phone's baseline is ARMv7 with VFPv3-D16: NEON may run only where the screen chose
it at run time. Each program's disassembly is read function by function; a function
with a NEON instruction must be one of those defined in the NEON objects given, or one
of the C library's own variants that it chooses by the CPU's features (named *_neon).
Anything else is listed with its first NEON instruction, and the exit status is 1.
"""

import argparse
import re
import subprocess
import sys

FUNCTION = re.compile(r"^[0-9a-f]+ <(.+)>:$")
INSTRUCTION = re.compile(r"^\s*[0-9a-f]+:\s+(\S+)\s*([^;@]*)")
# Registers only NEON has: the quad registers, and d16-d31 (VFPv3-D16 has d0-d15).
NEON_REGISTER = re.compile(r"\bq\d+\b|\bd(?:1[6-9]|2\d|3[01])\b")
S_REGISTER = re.compile(r"\bs\d+\b")
D_REGISTER = re.compile(r"\bd\d+\b")
# libgcc's unwinder: it restores d16-d31 only for frames that saved them.
UNWINDER = re.compile(r"^__gnu_Unwind_(?:Save|Restore)_VFP_D_16_to_31$")
INTEGER_TYPE = re.compile(r"\.(?:[isup](?:8|16|32|64))\b")
NEON_ONLY = {
    "vld1", "vld2", "vld3", "vld4", "vst1", "vst2", "vst3", "vst4", "vdup", "vext", "vzip",
    "vuzp", "vtrn", "vrev16", "vrev32", "vrev64", "vtbl", "vtbx", "vbsl", "vbit", "vbif",
    "vand", "vorr", "veor", "vbic", "vorn", "vmvn", "vswp", "vcnt", "vclz", "vcls", "vpadd",
    "vpaddl", "vpadal", "vpmax", "vpmin", "vshl", "vshr", "vsra", "vsri", "vsli", "vrshr",
    "vrsra", "vshrn", "vrshrn", "vqshrn", "vqrshrn", "vqshrun", "vqrshrun", "vqmovn",
    "vqmovun", "vmovn", "vmovl", "vshll", "vaddl", "vaddw", "vsubl", "vsubw", "vaddhn",
    "vraddhn", "vsubhn", "vrsubhn", "vhadd", "vrhadd", "vhsub", "vqadd", "vqsub", "vmull",
    "vmlal", "vmlsl", "vqdmull", "vqdmulh", "vqrdmulh", "vqdmlal", "vqdmlsl", "vabd",
    "vabdl", "vaba", "vabal", "vmax", "vmin", "vrecpe", "vrecps", "vrsqrte", "vrsqrts",
    "vtst", "vceq", "vcge", "vcgt", "vcle", "vclt", "vacge", "vacgt", "vqabs", "vqneg",
    "vqshl", "vqrshl", "vrshl",
}


def is_neon(mnemonic, operands):
    if not mnemonic.startswith("v"):
        return False
    base = mnemonic.split(".", 1)[0]
    if base in NEON_ONLY or NEON_REGISTER.search(operands):
        return True
    # Single-precision arithmetic on d registers is NEON's (VFP's uses s registers).
    if ".f32" in mnemonic and D_REGISTER.search(operands) and not S_REGISTER.search(operands):
        return True
    # Integer element types, but for VFP's conversions between integers and floats.
    return not base.startswith("vcvt") and bool(INTEGER_TYPE.search(mnemonic))


def neon_functions(objdump, program):
    """{function: its first NEON instruction}"""
    found = {}
    current = None
    output = subprocess.run([objdump, "-d", "--no-show-raw-insn", program], check=True,
                            capture_output=True, text=True).stdout
    for line in output.splitlines():
        match = FUNCTION.match(line)
        if match:
            current = match.group(1)
            continue
        match = INSTRUCTION.match(line)
        if match and current not in found and is_neon(match.group(1), match.group(2)):
            found[current] = f"{match.group(1)} {match.group(2).strip()}"
    return found


def defined_functions(nm, objects):
    names = set()
    for obj in objects:
        output = subprocess.run([nm, "--defined-only", obj], check=True, capture_output=True,
                                text=True).stdout
        for line in output.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in "tTwW":
                names.add(parts[2])
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--nm", required=True)
    parser.add_argument("--neon-objects", required=True, help="a list separated by semicolons")
    parser.add_argument("program", nargs="+")
    args = parser.parse_args()
    allowed = defined_functions(args.nm, [o for o in args.neon_objects.split(";") if o])
    if not allowed:
        print("no functions in the NEON objects", file=sys.stderr)
        return 1
    failed = False
    for program in args.program:
        found = neon_functions(args.objdump, program)
        stray = {f: i for f, i in found.items()
                 if f not in allowed and not f.endswith("_neon") and not UNWINDER.match(f)}
        chosen = sorted(f for f in found if f in allowed)
        library = sorted(f for f in found if f not in allowed and f.endswith("_neon"))
        print(f"{program}: NEON in the screen's NEON units ({', '.join(chosen) or 'none'}) "
              f"and the C library's own variants ({', '.join(library) or 'none'})")
        for function, instruction in sorted(stray.items()):
            print(f"  NEON outside them: {function}: {instruction}")
        failed = failed or bool(stray)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
