"""The model data of the repository: the recorded SHA-256 sums, their check at configure time, and that
nothing of the build, tests or scripts reaches outside the repository for it."""
import hashlib
import os
import shutil
import subprocess

import pytest

SOURCE = os.environ.get("JORV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), ".."))
MODELS = os.path.join(SOURCE, "models")


def recorded_sums():
    sums = {}
    with open(os.path.join(MODELS, "SHA256SUMS")) as f:
        for line in f:
            digest, name = line.rstrip("\n").split("  ", 1)
            sums[name] = digest
    return sums


def test_files_match_their_sums_and_readmes():
    sums = recorded_sums()
    assert set(sums) == {"rnnoise-vad-weights.i8", "dfn3/enc.onnx", "dfn3/erb_dec.onnx", "dfn3/df_dec.onnx",
                         "dfn3/config.ini"}
    readmes = open(os.path.join(MODELS, "README.md")).read() + open(os.path.join(MODELS, "dfn3", "README.md")).read()
    for name, digest in sums.items():
        with open(os.path.join(MODELS, name), "rb") as f:
            data = f.read()
        # Plain files, not Git LFS pointers.
        assert not data.startswith(b"version https://git-lfs"), name
        assert hashlib.sha256(data).hexdigest() == digest, name
        assert digest in readmes, f"{name}: its README does not give its SHA-256"


@pytest.mark.parametrize("damage", ["append", "remove"])
def test_configure_check_names_the_damaged_file(tmp_path, damage):
    copy = tmp_path / "models"
    shutil.copytree(MODELS, copy)
    target = copy / "dfn3" / "erb_dec.onnx"
    if damage == "append":
        with open(target, "ab") as f:
            f.write(b"\0")
    else:
        target.unlink()
    run = subprocess.run(["cmake", f"-DJORV_MODELS_DIR={copy}", "-P", "cmake/check_models.cmake"],
                         cwd=SOURCE, capture_output=True, text=True)
    assert run.returncode != 0
    assert str(target) in run.stderr
    assert ("has SHA-256" if damage == "append" else "not found") in run.stderr
    ok = subprocess.run(["cmake", f"-DJORV_MODELS_DIR={MODELS}", "-P", "cmake/check_models.cmake"],
                        cwd=SOURCE, capture_output=True, text=True)
    assert ok.returncode == 0, ok.stderr


def test_nothing_refers_outside_the_repository():
    patterns = ["../" + "shared", "/" + "shared/models", '"..", "..", "' + "shared"]
    found = []
    for top in ["CMakeLists.txt", "Makefile", "pyproject.toml", "cmake", "scripts", "tests", ".ci", "bench",
                "fuzz", "examples", "src", "brenn", "mirk", "voice_activity_detector", "speech_enhancer"]:
        path = os.path.join(SOURCE, top)
        files = [path] if os.path.isfile(path) else [os.path.join(d, n) for d, _, ns in os.walk(path) for n in ns]
        for name in files:
            try:
                text = open(name, encoding="utf-8").read()
            except (UnicodeDecodeError, FileNotFoundError):
                continue
            if os.path.relpath(name, SOURCE) == os.path.join(".ci", "run"):
                continue  # names the folder beside the clone only to hide it during a CI run
            found += [f"{os.path.relpath(name, SOURCE)}: {p}" for p in patterns if p in text]
    assert found == []
