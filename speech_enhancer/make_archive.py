#!/usr/bin/env python3
"""Builds the enhancer's embedded model archive: a reproducible gzip'd tar of the three networks and
their configuration, with the [opl] section the loader reads (channel count, mask reduction, engine)."""
import gzip
import io
import sys
import tarfile

ENTRIES = ["enc.onnx", "erb_dec.onnx", "df_dec.onnx", "config.ini"]


def main() -> None:
    models_dir, out_path, engine_version = sys.argv[1], sys.argv[2], sys.argv[3]
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name in ENTRIES:
            with open(f"{models_dir}/{name}", "rb") as f:
                data = f.read()
            if name == "config.ini":
                text = data.decode("utf-8").rstrip("\n")
                text += f"\n\n[opl]\nn_ch = 1\nreduce_mask = 2\nengine_version = {engine_version}\n"
                data = text.encode("utf-8")
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            info.mtime = 0
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            tar.addfile(info, io.BytesIO(data))
    with open(out_path, "wb") as out:
        with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=0, compresslevel=9) as gz:
            gz.write(raw.getvalue())


if __name__ == "__main__":
    main()
