"""Prints the module's version and its 27 classes with their constructor signatures."""

import jorv_voice

print(f"jorv_voice {jorv_voice.__version__}")
for name in jorv_voice.__all__:
    obj = getattr(jorv_voice, name)
    if not isinstance(obj, type) or name == "JorvError":
        continue
    signature = getattr(obj, "__text_signature__", None)
    print(f"  {name}{signature if signature else ' (no constructor)'}")
