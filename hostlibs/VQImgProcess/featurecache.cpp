// The comparison features of recently compared photos, least recently used dropped first.

#include "featurecache_p.h"

#include "dvzsha256_p.h"

namespace VQEngine
{

namespace
{

// SHA-256 of a photo's bytes, the one place the cache hashes.
QByteArray digest(const QByteArray& bytes)
{
    return DvzSha256::Digest(bytes.constData(), bytes.size());
}

QByteArray exact(double v) { return QByteArray::number(v, 'g', 17); }

} // namespace

FeatureCache& FeatureCache::Instance()
{
    static FeatureCache* s_cache = new FeatureCache();
    return *s_cache;
}

QByteArray FeatureCache::Setup(const Config& cfg)
{
    // The model folder with each file's size and time, then every setting that decides the decoded
    // image, the detector's passes and candidates, the largest face and the human-face test.
    QByteArray s = ModelSet::KeyFor(cfg.modelDir).toUtf8();
    for (const QByteArray& v : {QByteArray::number(cfg.maxPixels), QByteArray::number(cfg.maxDecodeBytes),
                                exact(double(cfg.detectThreshold)), exact(cfg.minFacePx),
                                exact(cfg.minFaceFraction), QByteArray::number(cfg.maxDetectorPasses),
                                exact(cfg.minFeatureNorm), exact(cfg.normCheckPx), exact(cfg.sureHumanDisagreement)})
        s.append('|').append(v);
    return s;
}

QByteArray FeatureCache::KeyFor(const QByteArray& photo, const QByteArray& setup)
{
    return digest(photo) + setup;
}

bool FeatureCache::Find(const QByteArray& key, int capacity, std::vector<float>& feature)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    trimLocked(capacity);
    const auto it = m_index.constFind(key);
    if (it == m_index.constEnd())
        return false;
    try {
        feature = it.value()->second;
    } catch (...) {
        return false; // no memory for the copy: computed anew
    }
    m_entries.splice(m_entries.begin(), m_entries, it.value());
    return true;
}

void FeatureCache::Store(const QByteArray& key, const std::vector<float>& feature, int capacity)
{
    if (capacity <= 0 || feature.empty())
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        const auto it = m_index.find(key);
        if (it != m_index.end()) { // computed meanwhile by another call
            it.value()->second = feature;
            m_entries.splice(m_entries.begin(), m_entries, it.value());
        } else {
            m_entries.emplace_front(key, feature);
            try {
                m_index.insert(key, m_entries.begin());
            } catch (...) {
                m_entries.pop_front();
                throw;
            }
        }
    } catch (...) {
        // no memory for the entry: the comparison goes on without it
    }
    trimLocked(capacity);
}

void FeatureCache::Trim(int capacity)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    trimLocked(capacity);
}

void FeatureCache::trimLocked(int capacity)
{
    while (!m_entries.empty() && int(m_entries.size()) > capacity) {
        m_index.remove(m_entries.back().first);
        m_entries.pop_back();
    }
}

} // namespace VQEngine
