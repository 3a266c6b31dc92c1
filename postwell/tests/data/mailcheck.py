#!/usr/bin/env python3
"""Parses a received mail with the standard email package (policy.default).

Prints "defects N" (message, parts and headers), then per leaf part
"part I TYPE FILENAME" and writes its decoded content to OUTDIR/partI.
"""
import email
import email.policy
import sys

raw = open(sys.argv[1], "rb").read()
msg = email.message_from_bytes(raw, policy=email.policy.default)
defects = 0
parts = list(msg.walk())
for p in parts:
    defects += len(p.defects)
    for _, v in p.items():
        defects += len(getattr(v, "defects", ()))
print("defects", defects)
i = 0
for p in parts:
    if p.is_multipart():
        print("multipart", p.get_content_type())
        continue
    if p.get("Content-Transfer-Encoding", "").lower() == "base64":
        content = p.get_payload(decode=True)  # the bytes, whatever the charset
    else:
        content = p.get_content()
    if isinstance(content, str):
        # Text keeps the wire's line ends; a reader sees lines.
        content = content.replace("\r\n", "\n").encode()
    open("%s/part%d" % (sys.argv[2], i), "wb").write(content)
    print("part", i, p.get_content_type(), p.get_filename() or "-")
    i += 1
