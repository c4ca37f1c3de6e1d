"""A camera with limits, an enumeration, a change callback and a method, one derived list per
channel, stored as an XML file and loaded back. Run it with the package installed:

    python camera.py [folder for the file]
"""

import os
import sys
import tempfile

import qxprop


def main(folder: str) -> None:
    device = qxprop.List("Device")
    camera = qxprop.List("Camera")
    gain = camera.add_property("Gain", float, value=1.0)
    gain.min, gain.max, gain.step = 0.0, 16.0, 0.25
    mode = camera.add_property("Mode", int)
    mode.translations = {"Off": 0, "Auto": 1, "Manual": 2}
    mode.value = "Auto"
    gain.on_change(lambda p: print(f"  {p.owner.name}.{p.name} is now {p.value}"))
    camera.add_method("Scale@iii", lambda a, b: a * b)

    left, right = camera.derive("Left"), camera.derive("Right")
    for lst in (camera, left, right):
        device.add_list(lst)

    left.Gain.value = 2.3                 # rounded to the step width; Right still shares
    print(f"Left {left.Gain.value}, Right {right.Gain.value}, Mode {camera.Mode.text()}")
    print("Scale(6, 7) =", camera["Scale@iii"](6, 7))
    try:
        camera.Gain.value = 99.0
    except qxprop.QxPropError as e:
        print("refused:", e.name)

    path = os.path.join(folder, "device.xml")
    device.export(path, qxprop.Storage.TRANSLATION_DICTS | qxprop.Storage.CONSTANTS_DICTS)
    with qxprop.List.load(path) as copy:
        print("loaded:", copy.name, copy.keys(), copy.find_list("Left").Gain.value)
    device.delete()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp())
