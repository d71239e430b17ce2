"""Stand-ins for the library components that the command-line tool uses.

The tool binds the detector and reader factories, the pipeline function and the region
translation when it loads and looks them up through its own module when it runs, so tests
replace those module attributes with the recorders below.
"""

from pathlib import Path

FRONT_NAMES = (
    "vantrel_anpr_from_image_file",
    "vt_anpr_detector_v14",
    "vt_anpr_detector_v16",
    "vt_anpr_ocr_v14",
    "vt_anpr_ocr_v15",
    "vt_anpr_ocr_v16",
)

UNSUPPORTED = (
    "Unsupported region '{}'. Use a 2-letter country code (de, kr, us...), country name "
    "(germany, korea...), or region (eu, na, kr, cn, jp, univ)."
)
REGIONS = {None: "univ", "univ": "univ", "de": "euplus", "eu": "euplus", "eup": "euplus",
           "kr": "korea", "korea": "korea", "us": "na", "na": "na", "cn": "china", "jp": "japan"}


def to_internal_region(region):
    key = region.lower() if isinstance(region, str) else region
    if key not in REGIONS:
        raise ValueError(UNSUPPORTED.format(region))
    return REGIONS[key]


class Model:
    def __init__(self, factory, args, kwargs):
        self.factory, self.args, self.kwargs = factory, args, kwargs


class Library:
    """Recording factories and a pipeline whose plates are set per image file name."""

    def __init__(self):
        self.built = []          # (factory name, args, kwargs) in call order
        self.pipeline_calls = []  # image paths handed to the pipeline
        self.plates = {}          # file name -> list of pipeline result elements
        self.output = None        # when set, returned by the pipeline whatever the image
        self.failure = None       # exception raised by the pipeline

    def factory(self, name):
        def build(*args, **kwargs):
            self.built.append((name, args, kwargs))
            return Model(name, args, kwargs)
        return build

    def pipeline(self, detector, reader, image_path):
        assert isinstance(image_path, str)
        self.pipeline_calls.append((detector, reader, image_path))
        if self.failure is not None:
            raise self.failure
        if self.output is not None:
            return self.output
        return {"results": [dict(r) for r in self.plates.get(Path(image_path).name, [])]}

    def install(self, monkeypatch, cli):
        for name in FRONT_NAMES[1:]:
            monkeypatch.setattr(cli, name, self.factory(name))
        monkeypatch.setattr(cli, "vantrel_anpr_from_image_file", self.pipeline)
        monkeypatch.setattr(cli, "to_internal_region", to_internal_region)


def plate(text, conf, ltrb=(10, 20, 110, 60), ltrb_conf=90):
    """One pipeline result element."""
    return {"ocr": text, "ocr_conf": conf, "ltrb": list(ltrb), "ltrb_conf": ltrb_conf}


class Daemon:
    """A stand-in server daemon module: records each operation's call and prints what it is told."""

    NAMES = ("start_server", "stop_server", "restart_server", "get_status", "upgrade_server",
             "get_installed_version", "get_running_version", "find_all_servers", "_print_server_table")

    def __init__(self):
        self.calls = []  # (operation, kwargs) in call order
        self.status = {"running": False, "pid": None, "host": "127.0.0.1", "port": 8000,
                       "url": "http://127.0.0.1:8000"}
        self.installed = "1.3.0"
        self.servers = []

    def _record(self, name, args, kwargs):
        assert not args, f"{name} is called with named parameters only"
        self.calls.append((name, kwargs))

    def module(self):
        import types
        mod = types.ModuleType("vantrel_anpr.vantrel_anpr_server_daemon")
        for name in self.NAMES:
            setattr(mod, name, self._operation(name))
        return mod

    def _operation(self, name):
        def operation(*args, **kwargs):
            if name == "_print_server_table":
                self.calls.append((name, {"servers": args[0]}))
                print(f"<table of {len(args[0])}>")
                return None
            self._record(name, args, kwargs)
            return {"get_status": lambda: dict(self.status),
                    "get_installed_version": lambda: self.installed,
                    "find_all_servers": lambda: list(self.servers)}.get(name, lambda: True)()
        return operation

    def operations(self):
        return [name for name, _ in self.calls]
