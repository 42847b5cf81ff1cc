"""The set-up scripts' Debian packages (scripts/lib/debian.sh's install_missing_debs, through
scripts/bench-packages) against a stand-in dpkg-query and apt-get on PATH: a package dpkg has unpacked and
configured counts as installed while its triggers wait, and apt waits for a lock another process holds."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(os.environ.get("JORV_SOURCE_DIR", pathlib.Path(__file__).resolve().parents[1]))


def run_with(tmp_path, status, script):
    """Runs script with dpkg-query reporting status for every package; returns the apt-get calls."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    calls = tmp_path / "apt-calls"
    (bin_dir / "dpkg-query").write_text(f"#!/bin/sh\nprintf '%s' '{status}'\n")
    (bin_dir / "apt-get").write_text(f"#!/bin/sh\necho \"$*\" >> {calls}\n")
    (bin_dir / "sudo").write_text("#!/bin/sh\nexec \"$@\"\n")
    for tool in bin_dir.iterdir():
        tool.chmod(0o755)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
    run = subprocess.run(["bash", "-c", script], cwd=ROOT, env=env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return calls.read_text().splitlines() if calls.exists() else []


@pytest.mark.parametrize("status", ["install ok installed", "install ok triggers-pending",
                                    "install ok triggers-awaited", "hold ok installed"])
def test_an_unpacked_and_configured_package_is_not_installed_again(tmp_path, status):
    assert run_with(tmp_path, status, "scripts/bench-packages") == []


@pytest.mark.parametrize("status", ["", "unknown ok not-installed", "deinstall ok config-files",
                                    "install ok half-configured", "install ok unpacked"])
def test_a_missing_package_is_installed_waiting_for_apts_lock(tmp_path, status):
    calls = run_with(tmp_path, status, "scripts/bench-packages")
    assert [c.split(" update")[0] for c in calls if " update" in c] == ["-o DPkg::Lock::Timeout=600"], calls
    install = [c for c in calls if " install " in c]
    assert len(install) == 1 and install[0].startswith("-o DPkg::Lock::Timeout=600 install") and \
        install[0].endswith(" linux-perf"), calls
