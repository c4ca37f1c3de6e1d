// Compiled as C++17 (not linked): the C++ interface must stay usable from C++17 projects.
#include "qxPropHandling.hpp"

template class qxprop::Property<int32_t>;
template class qxprop::Property<int64_t>;
template class qxprop::Property<double>;
template class qxprop::Property<void*>;
template class qxprop::Property<std::string>;
