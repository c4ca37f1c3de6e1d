// Selection links between components of one list: who selects which features.
#include "core/Exceptions.h"
#include "core/Frame.h"
#include "property/Property.h"
#include "tree/PropListManager.h"

using namespace qx;

namespace {

CComponent* componentAt(ComponentHandle h) {
    CPropListManager& m = listManager();
    return m.componentOf(h);
}

// selector selects feature. Not atomic: when the second link fails the first one stays.
void select(CComponent& selector, CComponent& feature, uint32_t override) {
    if (!(override & kOverrideAccess)) throw ENoWriteRights(selector.name(), std::string());
    const CPropList* so = selector.owner();
    const CPropList* fo = feature.owner();
    if (so != fo)
        throw EInvalidInputParameter(strPrintf(
            "A component can only select features having the same owner! '%s' is owned by '%s' "
            "while the feature it shall select('%s') is owned by '%s'",
            selector.name().c_str(), so ? so->name().c_str() : "null", feature.name().c_str(),
            fo ? fo->name().c_str() : "null"));
    if (!selector.shared().addSelectedFeature(feature.entryIndex(), &selector))
        throw EComponentAlreadyRegistered(feature.name());
    if (!feature.shared().addSelectingFeature(selector.entryIndex(), &feature))
        throw EComponentAlreadyRegistered(selector.name());
}

// Features from index on go to pFeatures[0] onwards, at most *pFeatureCount of them.
void readFeatures(ComponentHandle h, const std::vector<uint16_t>& features, int index,
                  ComponentHandle* pFeatures, size_t* pFeatureCount) {
    const size_t n = features.size();
    if (pFeatures) {
        if (index < 0)
            throw EInvalidInputParameter(strPrintf(
                "Invalid input parameters: 'index' must not be smaller than 0(is: %d)", index));
        if (n > 0 && static_cast<size_t>(index) >= n)
            throw EInvalidInputParameter(strPrintf(
                "Invalid input parameters: 'index' must not be greater of equal then the number of "
                "selected features(is: %d, max: %u)",
                index, static_cast<unsigned>(n - 1)));
        const uint32_t listBits = h & 0xFFFF0000u;
        const size_t capacity = *pFeatureCount;
        for (size_t k = static_cast<size_t>(index), j = 0; k < n && j < capacity; ++k, ++j)
            pFeatures[j] = listBits | features[k];
    }
    *pFeatureCount = n;
}

} // namespace

extern "C" {

QXPROP_API int qxCompAddSelectedFeature(ComponentHandle h, ComponentHandle hFeature,
                                        int64_t force) {
    return QX_FRAME([&] {
        CComponent* selector = componentAt(h);
        select(*selector, *componentAt(hFeature), writeOverride(force));
        return 0;
    });
}

QXPROP_API int qxCompAddSelectingFeature(ComponentHandle h, ComponentHandle hSelector,
                                         int64_t force) {
    return QX_FRAME([&] {
        CComponent* selector = componentAt(hSelector);
        select(*selector, *componentAt(h), writeOverride(force));
        return 0;
    });
}

QXPROP_API int qxCompGetSelectedFeatures(ComponentHandle h, int index, ComponentHandle* pFeatures,
                                         size_t* pFeatureCount) {
    return QX_FRAME([&] {
        if (!pFeatureCount)
            throw EInvalidInputParameter("Invalid input parameters: 'pFeatureCount' is invalid");
        readFeatures(h, componentAt(h)->shared().selectedFeatures(), index, pFeatures, pFeatureCount);
        return 0;
    });
}

QXPROP_API int qxCompGetSelectingFeatures(ComponentHandle h, int index,
                                          ComponentHandle* pFeatures, size_t* pFeatureCount) {
    return QX_FRAME([&] {
        if (!pFeatureCount)
            throw EInvalidInputParameter("Invalid input parameters: 'pFeatureCount' is invalid");
        readFeatures(h, componentAt(h)->shared().selectingFeatures(), index, pFeatures, pFeatureCount);
        return 0;
    });
}

} // extern "C"
