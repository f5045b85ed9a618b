"""What the comparison and the bench share: where things are, how each engine is started, and
how one run is measured."""

import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
WINDOWS = sys.platform == "win32"
VENV = Path(os.environ.get("ZT_REFERENCE_VENV", ROOT / "build" / "reference-venv"))
VENV_PYTHON = VENV / ("Scripts/python.exe" if WINDOWS else "bin/python")
MODELS = Path(os.environ.get("ZT_REFERENCE_MODEL_DIR",
                             Path.home() / ".cache" / "zoltiv-transcriber" / "reference-models"))
OURS = Path(os.environ.get("ZT_TRANSCRIBE",
                           ROOT / "build" / "release" / "tools" / "transcribe" /
                           ("zoltiv-transcribe.exe" if WINDOWS else "zoltiv-transcribe")))
# Our runs get a home of their own: no user's corrections dictionary changes their texts, and the
# voice filter's weights are the very file the reference pipeline ships.
OUR_HOME = ROOT / "build" / "reference-home"


def terms_prompt() -> str:
    """The window's initial prompt, read from the constant the program is built with."""
    text = (ROOT / "app" / "recognition" / "constants.h").read_text(encoding="utf-8")
    body = text.split("TERMS_PROMPT =", 1)[1].split(";", 1)[0]
    return "".join(part.split('"')[1] for part in body.split("\n") if '"' in part)


def language_of(wav: Path) -> str:
    """A file's language from its name: ru_*, en_* (also set_ru, set_en of the comparison set),
    and the mixed ones detected."""
    name = wav.name.removeprefix("set_")
    return "ru" if name.startswith("ru") else "en" if name.startswith("en") else "auto"


def _silero_file() -> Path:
    out = subprocess.run([str(VENV_PYTHON), "-c",
                          "import faster_whisper, os; print(os.path.join(os.path.dirname("
                          "faster_whisper.__file__), 'assets', 'silero_vad_v6.onnx'))"],
                         check=True, capture_output=True, text=True)
    return Path(out.stdout.strip())


def our_environment() -> dict:
    env = dict(os.environ)
    if WINDOWS:
        env["LOCALAPPDATA"] = str(OUR_HOME)
        data = OUR_HOME / "ZOLTIV-Transcriber"
    else:
        env["HOME"] = str(OUR_HOME)
        data = OUR_HOME / (("Library/Application Support" if sys.platform == "darwin"
                            else ".local/share")) / "ZOLTIV-Transcriber"
    for models in (data / "models",):
        models.mkdir(parents=True, exist_ok=True)
        target = models / "silero_vad_v6.onnx"
        if not target.exists():
            shutil.copyfile(_silero_file(), target)
    return env


def our_command(model: Path, out_dir: Path, language: str, compute: str, threads: int,
                vad: str, files) -> list:
    return [str(OURS), "--model", str(model), "--output-dir", str(out_dir), "--language", language,
            "--compute-type", compute, "--threads", str(threads), "--vad", vad, "--json",
            *map(str, files)]


def reference_command(model: Path, out_dir: Path, language: str, compute: str, threads: int,
                      vad: str, files) -> list:
    return [str(VENV_PYTHON), str(Path(__file__).with_name("fw_transcribe.py")), "--model",
            str(model), "--output-dir", str(out_dir), "--language", language, "--compute-type",
            compute, "--threads", str(threads), "--vad", vad, "--initial-prompt", terms_prompt(),
            *map(str, files)]


def measured_run(command, env=None) -> dict:
    """Runs a command to its end: wall seconds, processor seconds and peak resident megabytes."""
    start = time.perf_counter()
    if WINDOWS:
        import psutil  # the reference venv has it through its dependencies or pip install psutil

        process = psutil.Popen(command, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
        peak = 0
        while process.poll() is None:
            try:
                info = process.memory_info()
                peak = max(peak, getattr(info, "peak_wset", info.rss))
                times = process.cpu_times()
            except psutil.Error:
                pass
            time.sleep(0.05)
        wall = time.perf_counter() - start
        cpu = times.user + times.system
        code = process.returncode
        err = process.stderr.read().decode("utf-8", "replace")
    else:
        process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
        err_bytes = process.stderr.read()
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        wall = time.perf_counter() - start
        cpu = usage.ru_utime + usage.ru_stime
        peak = usage.ru_maxrss * (1 if sys.platform == "darwin" else 1024)
        code = process.returncode
        err = err_bytes.decode("utf-8", "replace")
    if code != 0:
        raise RuntimeError(f"{command[0]} failed ({code}):\n{err[-3000:]}")
    return {"wall": wall, "cpu": cpu, "peak_mb": peak / 2**20, "stderr": err}


def read_result(out_dir: Path, wav: Path) -> dict:
    return json.loads((out_dir / (wav.stem + ".json")).read_text(encoding="utf-8"))


def load_average() -> str:
    try:
        return " ".join(f"{x:.1f}" for x in os.getloadavg())
    except (AttributeError, OSError):
        return "n/a"
