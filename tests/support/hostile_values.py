"""Values that break naive converters: containers that hold themselves, very deep nesting."""

import json


def circular_list():
    items = ["a"]
    items.append(items)
    return items


def circular_dict():
    mapping = {"a": 1}
    mapping["self"] = mapping
    return mapping


def nested_lists(depth):
    """[[[...]]] nested `depth` levels deep, built without recursion."""
    root = current = []
    for _ in range(depth - 1):
        inner = []
        current.append(inner)
        current = inner
    return root


def json_dumps_error(value):
    """The exception type and message that json.dumps raises for `value`."""
    try:
        json.dumps(value)
    except Exception as error:  # noqa: BLE001 - the error is the result
        return type(error), str(error)
    raise AssertionError("json.dumps accepted the value")
