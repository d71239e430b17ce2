"""Building the models and the vehicle-attribute client from the configuration."""

import copy
import subprocess
import sys
import threading
import time

import pytest

import vantrel_anpr
from core_doubles import Client, logs


@pytest.mark.parametrize("detector_version, ocr_version, detector_factory, reader_factory", [
    ("v16", "v16", "vt_anpr_detector_v16", "vt_anpr_ocr_v16"),
    ("V16", "v15", "vt_anpr_detector_v14", "vt_anpr_ocr_v15"),
    ("v15", "v14", "vt_anpr_detector_v14", "vt_anpr_ocr_v14"),
    ("v14", "V16", "vt_anpr_detector_v14", "vt_anpr_ocr_v14"),
    ("v16", "other", "vt_anpr_detector_v16", "vt_anpr_ocr_v14"),
])
def test_versions_pick_the_factories(app, front, config, detector_version, ocr_version, detector_factory, reader_factory):
    config["models"].update(detector_version=detector_version, ocr_version=ocr_version)
    config["mmc"]["enabled"] = False
    assert app.init_models(config) is True
    assert front.built() == [detector_factory, reader_factory]


def test_default_configuration_builds_and_logs(app, front, config, monkeypatch):
    config["mmc"]["enabled"] = False
    monkeypatch.setenv("VANTREL_MMC_USER_ID", "user-7")
    monkeypatch.setenv("VANTREL_MMC_SIGNATURE", "sig-7")
    assert app.init_models(config) is True
    (_, det_args, det_kwargs), (_, ocr_args, ocr_kwargs) = front.calls
    assert (det_args, det_kwargs) == (("640p_fp32",), {"backend": "cpu", "conf_thres": 0.25, "iou_thres": 0.5})
    assert (ocr_args, ocr_kwargs) == (("fp32", "univ"), {"backend": "cpu"})
    state = app.state
    assert state.detector.factory == "vt_anpr_detector_v16" and state.ocr.factory == "vt_anpr_ocr_v16"
    assert state.ocr_cache == {"univ": state.ocr} and state.default_region == "univ"
    assert (state.mmc_user_id, state.mmc_signature) == ("user-7", "sig-7")
    assert logs() == ["Loading detector v16 (640p_fp32, backend=cpu)...",
                      "Loading OCR v16 (fp32, region=univ, backend=cpu)...",
                      "Models loaded successfully!", "MMC disabled by config"]


@pytest.mark.parametrize("missing, lines", [("models", 0), ("detector_version", 0), ("detector_model", 0),
                                            ("ocr_model", 1), ("region", 1)])
def test_missing_keys_reach_the_caller(app, front, config, missing, lines):
    if missing == "models":
        del config["models"]
    else:
        del config["models"][missing]
    with pytest.raises(KeyError):
        app.init_models(config)
    assert front.calls == [] and len(logs()) == lines and app.state.detector is None


def test_missing_backend_is_cpu_in_the_log_and_fails_the_build(app, front, config):
    del config["models"]["backend"]
    assert app.init_models(config) is False
    assert logs() == ["Loading detector v16 (640p_fp32, backend=cpu)...",
                      "Loading OCR v16 (fp32, region=univ, backend=cpu)...",
                      "Failed to load models: 'backend'"]


def test_reader_failure_keeps_the_old_reader(app, front, config):
    old_reader = object()
    app.state.ocr = old_reader
    front.fail["vt_anpr_ocr_v16"] = RuntimeError("Load failed (rv16)")
    assert app.init_models(config) is False
    assert app.state.detector.factory == "vt_anpr_detector_v16" and app.state.ocr is old_reader
    assert logs(levels=True)[2:] == [("error", "Failed to load models: Load failed (rv16)")]


def test_missing_factory_fails_only_the_build(app, front, config, monkeypatch):
    monkeypatch.delattr(vantrel_anpr, "vt_anpr_detector_v16")
    assert app.init_models(config) is False
    assert logs()[-1].startswith("Failed to load models: ") and "vt_anpr_detector_v16" in logs()[-1]


def local_config(config, **local):
    config["mmc"]["backend"] = "LOCAL"
    config["mmc"]["local"].update(local)
    return config


@pytest.fixture
def local_client(monkeypatch):
    built = []

    def factory(**kwargs):
        client = Client(**kwargs)
        built.append(client)
        return client

    monkeypatch.setattr(vantrel_anpr, "vt_anpr_mmc_local", factory)
    return built


def test_local_client_gets_exactly_its_nine_keywords(app, config, local_client):
    app._init_mmc(local_config(config, server_url="", n_gpu_layers=0, model_path="/m.gguf"), ("", ""))
    (client,) = local_client
    assert list(client.kwargs.items()) == [
        ("model_path", "/m.gguf"), ("mmproj_path", None), ("server_url", None), ("n_gpu_layers", 0),
        ("ctx", 4096), ("mmc_expand", 12.0), ("target_long", 1280), ("hf_endpoint", None), ("allow_download", True)]
    assert app.state.mmc is client and app.state.mmc_backend == "local"
    assert logs(levels=True) == [("info", "Loading local MMC model (Qwen3-VL)... this may take a moment"),
                                 ("success", "MMC local (on-device VLM) enrichment enabled")]


def test_local_section_missing_uses_the_defaults(app, config, local_client):
    config["mmc"]["backend"] = "local"
    config["mmc"]["local"] = None
    app._init_mmc(config, app._mmc_account())
    assert local_client[0].kwargs["n_gpu_layers"] == 99 and local_client[0].kwargs["server_url"] is None


def test_local_module_unavailable(app, config, monkeypatch):
    monkeypatch.setattr(vantrel_anpr, "vt_anpr_mmc_local", None)
    app.state.mmc = previous = Client()
    app._init_mmc(local_config(config), ("", ""))
    assert previous.closed == 1 and app.state.mmc is None and app.state.mmc_backend == "local"
    assert logs(levels=True) == [
        ("error", "Local MMC init failed: local MMC module unavailable (run: vt-anpr mmc-setup)")]


def test_disabled_closes_the_previous_client(app, config):
    app.state.mmc, app.state.mmc_backend = (previous := Client()), "local"
    config["mmc"]["enabled"] = 0
    app._init_mmc(config, ("u", "s"))
    assert previous.closed == 1 and app.state.mmc is None and app.state.mmc_backend == "local"
    assert logs() == ["MMC disabled by config"]


class CloudClient:
    def __init__(self, url):
        self._url = url


@pytest.mark.parametrize("endpoint, usage", [
    ("https://svc.example/v1/mmc/anpr", "https://svc.example/v1/mmc/usage"),
    ("https://svc.example/api/v1/items", "https://svc.example/api/v1/mmc/usage"),
    ("https://svc.example/v1/a/v1/b", "https://svc.example/v1/mmc/usage"),
    ("https://svc.example/anpr", "https://svc.example/anpr/v1/mmc/usage"),
    ("", "previous"),
    (None, "previous"),
])
def test_cloud_client_and_usage_address(app, config, mmc_module, monkeypatch, endpoint, usage):
    calls = []

    def factory(*args, **kwargs):
        calls.append((args, kwargs))
        return CloudClient(endpoint)

    monkeypatch.setattr(mmc_module, "_create_mmc_trusted", factory)
    app.state.mmc_usage_url = "previous"
    config["mmc"].update(backend="", api_secret="s3")
    app._init_mmc(config, app.MmcAccount("user", "sig"))
    assert calls == [(("user", "sig"), {"mmc_secret": "s3"})]
    assert app.state.mmc_usage_url == usage and app.state.mmc_backend == "cloud"
    assert logs(levels=True) == [("success", "MMC cloud enrichment enabled")]


def test_other_backend_words_build_the_cloud_client(app, config, mmc_module, monkeypatch):
    monkeypatch.setattr(mmc_module, "_create_mmc_trusted", lambda *a, **k: CloudClient("http://x/v1/y"))
    config["mmc"]["backend"] = "Remote"
    app._init_mmc(config, ("u", "s"))
    assert app.state.mmc_backend == "remote" and isinstance(app.state.mmc, CloudClient)


def test_empty_account_keeps_the_server_running(app, front, config):
    assert app.init_models(config) is True
    assert app.state.mmc is None
    assert logs(levels=True)[-1] == ("warning", "MMC client init failed: Invalid credentials")


def test_mmc_section_that_is_no_mapping_fails_the_load(app, front, config):
    config["mmc"] = "on"
    assert app.init_models(config) is False
    assert logs()[-1].startswith("Failed to load models: ")
    assert app.state.detector is not None and app.state.ocr is not None


def test_release_without_client_with_cloud_client_and_failing_close(app):
    app._release_mmc()
    app.state.mmc = CloudClient("u")
    app._release_mmc()
    assert app.state.mmc is None

    class Broken:
        def close(self):
            raise OSError("gone")

    app.state.mmc = Broken()
    app._release_mmc()
    assert app.state.mmc is None and logs() == []


def test_model_change_and_reload_run_one_after_the_other(app, front, config, monkeypatch):
    config["mmc"]["enabled"] = False
    spans, lock = [], threading.Lock()
    first_building, reload_on_its_way, second_building = threading.Event(), threading.Event(), threading.Event()

    def slow_detector(*args, **kwargs):
        start = time.monotonic()
        with lock:
            first = not first_building.is_set()
            first_building.set()
        if first:
            # Held until the reload is about to build too, then long enough for it to arrive: without
            # the rebuild lock it comes in here while this build still runs.
            assert reload_on_its_way.wait(30)
            second_building.wait(2)
        else:
            second_building.set()
        with lock:
            spans.append((start, time.monotonic()))
        return object()

    monkeypatch.setattr(vantrel_anpr, "vt_anpr_detector_v16", slow_detector)
    monitor = app.HealthMonitor(config, 30, 3)
    change = threading.Thread(target=app.init_models, args=(copy.deepcopy(config),))
    reload = threading.Thread(target=monitor._reload_models)
    change.start()
    assert first_building.wait(30)
    # The reload empties the model slots just before it builds.
    app.state.detector = marker = object()
    reload.start()
    deadline = time.monotonic() + 30
    while app.state.detector is marker and time.monotonic() < deadline:
        time.sleep(0.01)
    assert app.state.detector is not marker
    reload_on_its_way.set()
    change.join(30)
    reload.join(30)
    assert not change.is_alive() and not reload.is_alive()
    (a_start, a_end), (b_start, b_end) = sorted(spans)
    assert a_end <= b_start
    assert logs().count("Models loaded successfully!") == 2


def test_reload_ending_after_shut_down_leaves_no_client_and_no_child(app, config, monkeypatch):
    building, finish, children = threading.Event(), threading.Event(), []

    class ChildClient:
        """Starts a child process as the on-device client does, and stops it on close()."""

        def __init__(self, **kwargs):
            self.child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
            children.append(self.child)
            building.set()
            finish.wait(10)

        def close(self):
            self.child.kill()
            self.child.wait()

    monkeypatch.setattr(vantrel_anpr, "vt_anpr_mmc_local", ChildClient)
    rebuild = threading.Thread(target=app._init_mmc, args=(local_config(config), ("", "")))
    rebuild.start()
    assert building.wait(10)
    app._release_mmc()
    finish.set()
    rebuild.join(10)
    assert app.state.mmc is None
    assert [child.poll() is not None for child in children] == [True]
    assert "MMC local (on-device VLM) enrichment enabled" not in logs()

    # A later start-up builds again as usual.
    finish.set()
    app._init_mmc(local_config(config), ("", ""))
    assert isinstance(app.state.mmc, ChildClient)
    app._release_mmc()
    assert children[-1].poll() is not None
