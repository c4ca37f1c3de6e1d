// A camera as a device library would describe it, through the C++ interface: a channel template
// list with limits and enumerations, one derived list per channel, a change callback, a method,
// and the whole tree stored as an XML file and in the registry store and loaded back.
#include <qxPropHandling.hpp>

#include <cstdio>
#include <string>

using qxprop::List;

namespace {

// The method "Trigger@ii": fires the given number of frames and returns how many it fired.
int64_t trigger(ComponentHandle, ComponentHandle, TypedValue*, size_t, TypedValue* params, size_t n) {
    return n == 1 ? params[0].value.i : -1;
}

void show(const List& list, int depth = 0) {
    for (qxprop::Component c : list.components()) {
        std::printf("%*s%s", depth * 2, "", c.name().c_str());
        if (c.isList()) {
            std::printf("\n");
            show(c.list(), depth + 1);
        } else if (c.isProperty()) {
            std::printf(" = %s\n", c.property<int32_t>().texts(", ").c_str());
        } else {
            std::printf(" (method)\n");
        }
    }
}

} // namespace

int main() try {
    qxprop::Library library; // keeps the tree while this program uses it

    List camera = List::create("Camera");

    // What every channel has: the defaults live here once.
    List channel = List::create("ChannelTemplate");
    auto exposure = channel.addProperty<int32_t>("Exposure_us");
    exposure.setMin(10);
    exposure.setMax(1000000);
    exposure.setStep(10);
    exposure.write(20000);
    auto gain = channel.addProperty<double>("Gain_dB", 1, cfReadAccess | cfWriteAccess, "%.1f");
    gain.setMin(0.0);
    gain.setMax(24.0);
    auto pixelFormat = channel.addProperty<int32_t>("PixelFormat");
    pixelFormat.addEntry("Mono8", 8); // an enumeration: only these names and values
    pixelFormat.addEntry("Mono12", 12);
    pixelFormat.writeText("Mono8");

    // Two channels derived from the template: they share its values until written through them.
    List left = channel.derive("Left");
    List right = channel.derive("Right");
    camera.adopt(channel);
    camera.adopt(left);
    camera.adopt(right);

    camera.addMethod("Trigger@ii", &trigger);
    auto mode = camera.addProperty<int32_t>("TriggerMode");
    mode.addEntry("Off", 0);
    mode.addEntry("On", 1);

    // Told of every change of the left channel's exposure (the List object keeps it alive).
    const auto leftExposure = left.find("Exposure_us").property<int32_t>();
    // (The first write also gives Left its own copy of the property, which is a change of its own.)
    left.onChange([](ComponentHandle h) { std::printf("  changed: 0x%08x\n", h); },
                  leftExposure.handle());

    std::printf("Writing 30004 to Left/Exposure_us:\n");
    leftExposure.write(30004); // rounded to the step width; Right still shares the template's
    std::printf("Left %d, Right %d, template %d\n", leftExposure.read(),
                right.find("Exposure_us").property<int32_t>().read(), exposure.read());
    try {
        leftExposure.write(2000000);
    } catch (const qxprop::Error& e) {
        std::printf("Writing 2000000 fails: %s\n", e.codeName());
    }
    right.find("PixelFormat").property<int32_t>().writeText("Mono12");
    mode.writeText("On");
    std::printf("Trigger(5) fired %lld frames\n",
                static_cast<long long>(camera.find("Trigger@ii").method()(int32_t{5})));

    std::printf("\nThe tree:\n");
    show(camera);

    // Stored with limits and dictionaries, as a file and in the registry store (the user hive; the
    // example script points QXPROP_REGISTRY_DIR at a folder of its own).
    const unsigned flags = sfTranslationDicts | sfConstantsDicts;
    camera.exportTo("camera.xml", flags);
    camera.exportTo("ExampleCamera", flags | sfRegistry);

    // Loaded back: derived lists come back as lists of their own with the stored values.
    for (const char* from : {"camera.xml", "ExampleCamera"}) {
        List copy = List::importFrom(from, flags | (from[0] == 'c' ? 0u : unsigned{sfRegistry}));
        std::printf("\nLoaded %s from %s: Left/Exposure_us %s, Right/PixelFormat %s, TriggerMode %s\n",
                    copy.name().c_str(), from, copy.findList("Left").find("Exposure_us").property<int32_t>().text().c_str(),
                    copy.findList("Right").find("PixelFormat").property<int32_t>().text().c_str(),
                    copy.find("TriggerMode").property<int32_t>().text().c_str());
    }
    qxDeleteSetting("ExampleCamera", sfRegistry, QXPROP_SCOPE_USER);
    return 0;
} catch (const qxprop::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
}
