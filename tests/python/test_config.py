"""Module functions outside collections: init and get_config, require_module,
and the DiskANN runtime switches."""
import subprocess
import sys
import textwrap
import threading
import warnings

import pytest

import tarn_native as tn

UNAPPLIED = ("tarn.init(): the following parameters are accepted but not yet applied in "
             "tarn-native: {}. They are stored for inspection via get_config() only.")


@pytest.fixture(autouse=True)
def empty_config():
    yield
    tn.init()


def init_warnings(**kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        tn.init(**kwargs)
    return [(w.category, str(w.message)) for w in caught]


def test_init_replaces_the_whole_configuration():
    values = dict(memory_limit_mb=512, query_threads=0, ratio=0.5, tags=["a", {"b": None}],
                  flag=True, neg=-3, big=2**63 - 1)
    assert init_warnings(**values) == []
    assert tn.get_config() == values
    assert type(tn.get_config()["flag"]) is bool
    tn.init(query_threads=-1, other="x")
    assert tn.get_config() == {"query_threads": -1, "other": "x"}
    tn.init()
    assert tn.get_config() == {}
    # each call hands out a new dict
    tn.init(a=1)
    tn.get_config()["a"] = 2
    assert tn.get_config() == {"a": 1}


def test_query_threads_values_are_stored_as_given():
    for value in (0, -4, 1.5, True, 3, 2):
        tn.init(query_threads=value)
        got = tn.get_config()["query_threads"]
        assert got == value and type(got) is type(value)


def test_log_settings_warn_once_naming_the_keys_in_order():
    assert init_warnings(log_type=tn.LogType.FILE, x=1, log_level=tn.LogLevel.WARN) == [
        (UserWarning, UNAPPLIED.format("log_type, log_level"))]
    assert tn.get_config() == {"log_type": 1, "x": 1, "log_level": 2}
    assert init_warnings(log_level=0) == [(UserWarning, UNAPPLIED.format("log_level"))]


def test_a_value_that_does_not_convert_stops_init():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ValueError, match="^unsupported field value type; use JSON-like values$"):
            tn.init(log_level=1, a=2, bad=(1, 2), c=3)
    assert caught == []
    assert tn.get_config() == {"log_level": 1, "a": 2}
    with pytest.raises(OverflowError):
        tn.init(n=2**63)
    assert tn.get_config() == {}
    with pytest.raises(TypeError, match=r"^init\(\) takes 0 positional arguments but 1 was given$"):
        tn.init(1)


def test_a_warning_hook_may_read_the_configuration():
    """The warning is issued after the configuration lock is released."""
    seen = []

    def hook(message, category, filename, lineno, file=None, line=None):
        seen.append(tn.get_config())

    def run():
        with warnings.catch_warnings():
            warnings.simplefilter("always")
            warnings.showwarning = hook
            tn.init(log_level=3, query_threads=2)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(30)
    assert not t.is_alive(), "init deadlocked with a warning hook calling get_config"
    assert seen == [{"log_level": 3, "query_threads": 2}]


def test_init_raises_when_warnings_are_errors():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            tn.init(log_type=0)
    assert tn.get_config() == {"log_type": 0}


def test_concurrent_init_and_get_config():
    errors = []

    def worker(k):
        try:
            for i in range(300):
                tn.init(k=k, i=i)
                cfg = tn.get_config()
                assert set(cfg) == {"k", "i"}  # never a mix of two calls' keys
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,), daemon=True) for k in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads) and errors == []


def test_require_module():
    assert tn.require_module("json") is None
    assert tn.require_module(module_name="os.path", install_hint="unused") is None
    with pytest.raises(ImportError) as info:
        tn.require_module("tarn_no_such_module")
    assert str(info.value) == "'tarn_no_such_module' is required but not installed."
    assert info.value.__context__ is None  # the import's own error is dropped
    with pytest.raises(ImportError) as info:
        tn.require_module("tarn_no_such_module", "pip install tarn-extra")
    assert str(info.value) == ("'tarn_no_such_module' is required but not installed. "
                               "Install it with: pip install tarn-extra")
    with pytest.raises(TypeError, match="^argument 'module_name': 'int' object cannot be"):
        tn.require_module(3)


def test_require_module_reports_a_module_that_fails_on_import(tmp_path, monkeypatch):
    (tmp_path / "tarn_broken_mod.py").write_text("raise RuntimeError('boom')\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    with pytest.raises(ImportError, match="^'tarn_broken_mod' is required but not installed.$"):
        tn.require_module("tarn_broken_mod")


def test_diskann_switches_in_a_fresh_process():
    code = textwrap.dedent("""
        import tarn_native as tn
        print(tn.is_diskann_plugin_loaded())
        print(tn.load_diskann_plugin(), tn.load_diskann_plugin("/no/such.so"),
              tn.load_diskann_plugin(path=""))
        print(tn.is_diskann_plugin_loaded(), tn.is_libaio_available())
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split("\n")[:3] == ["False", "0 0 0", "True True"]
    with pytest.raises(TypeError, match="^argument 'path': 'NoneType' object cannot be"):
        tn.load_diskann_plugin(None)
    assert tn.DISKANN_PLUGIN_OK == 0


def test_docstrings():
    assert tn.init.__doc__.startswith(
        "Initializes global configuration (logging, threads, memory limits, etc.).")
    assert tn.get_config.__doc__ == "Returns the current global configuration as a Python dict."
    assert tn.require_module.__doc__ == (
        "Checks that a Python module is importable and raises `ImportError` if not.")
    assert tn.is_diskann_plugin_loaded.__doc__ == (
        "Returns whether the DiskANN runtime is currently active in this process.")
    assert tn.init.__text_signature__ == "($module, **kwargs)"
    assert tn.require_module.__text_signature__ == "($module, module_name, install_hint='')"
