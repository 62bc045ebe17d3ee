#ifndef DVZ_DOUBLE_ANSWERSCRIPT_H
#define DVZ_DOUBLE_ANSWERSCRIPT_H

// The script of one double's call: answers queued for a key (the photo or address the call names)
// come first, then the answers queued for any call, then the default answer. Not locked: the
// double holds its own lock around every use.

#include <QHash>
#include <QQueue>

template <class Answer, class Key>
class AnswerScript
{
public:
    void SetDefault(const Answer& a) { m_default = a; }
    void Queue(const Answer& a) { m_any.enqueue(a); }
    void QueueFor(const Key& key, const Answer& a) { m_forKey[key].enqueue(a); }

    Answer Next(const Key& key)
    {
        auto it = m_forKey.find(key);
        if (it != m_forKey.end() && !it->isEmpty())
            return it->dequeue();
        return !m_any.isEmpty() ? m_any.dequeue() : m_default;
    }

    void Clear() { *this = AnswerScript(); }

private:
    Answer m_default{};
    QQueue<Answer> m_any;
    QHash<Key, QQueue<Answer>> m_forKey;
};

#endif // DVZ_DOUBLE_ANSWERSCRIPT_H
