#include <qxPropHandling.hpp>

#include <cstdio>

int main() {
    qxprop::List camera = qxprop::List::create("Camera");
    camera.addProperty<int32_t>("Gain").write(3);
    std::printf("%s: Gain %d\n", camera.name().c_str(), camera.find("Gain").property<int32_t>().read());
    return camera.name() == "Camera" ? 0 : 1;
}
