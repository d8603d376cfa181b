"""The spaCy component: token spans with ids and labels, doc.ents, saving
with the pipeline, and the entity ruler's answers on the tokens both see."""
import pytest

spacy = pytest.importorskip("spacy", reason="spaCy is not installed here (pip install skorvel[spacy]; "
                                            "the default python3's test venv has it)")
import skorvel_scan.spacy_component  # noqa: E402,F401  (registers the factory)

PLACES = [("Paris", {"id": "2988507", "label": "GPE"}), ("New York", {"id": "5128581", "label": "GPE"}),
          ("York", {"id": "2633352", "label": "GPE"}), ("St. Louis", {"id": "4407066", "label": "GPE"}),
          ("McDonald's", {"id": "Q38076", "label": "ORG"}), ("New York Times", {"id": "Q9684"})]
TEXT = "From Paris, to New York; the New York Times said: St Louis (and McDonald's)."


def pipeline(**config):
    nlp = spacy.blank("en")
    nlp.add_pipe("skorvel_entities", config=config).set_entities(PLACES)
    return nlp


def test_token_spans_with_ids_labels_and_longest_entities():
    doc = pipeline(write_ents=True)(TEXT)
    got = [(s.text, s.label_, s.id_, s.start) for s in doc.spans["skorvel"]]
    assert got == [("Paris", "GPE", "2988507", 1), ("New York", "GPE", "5128581", 4),
                   ("York", "GPE", "2633352", 5), ("New York", "GPE", "5128581", 8),
                   ("New York Times", "ENTITY", "Q9684", 8), ("York", "GPE", "2633352", 9),
                   ("St Louis", "GPE", "4407066", 13), ("McDonald's", "ORG", "Q38076", 17)]
    assert [(e.text, e.label_) for e in doc.ents] == [
        ("Paris", "GPE"), ("New York", "GPE"), ("New York Times", "ENTITY"), ("St Louis", "GPE"),
        ("McDonald's", "ORG")]
    # Words are the tokenizer's: "York" inside one token is not a word.
    assert list(pipeline()("NewYork's yorkshire").spans["skorvel"]) == []
    # Nor is one that punctuation normalisation finds inside a token.
    doc = pipeline(write_ents=True)("see https://www.york.example/paris-guide now")
    assert len(doc) == 3 and list(doc.spans["skorvel"]) == [] and list(doc.ents) == []


def test_saved_with_the_pipeline(tmp_path):
    nlp = pipeline(write_ents=True, normalise="punctuation,casefold")
    nlp.to_disk(str(tmp_path / "nlp"))
    again = spacy.load(str(tmp_path / "nlp"))
    text = TEXT.upper()
    loaded, built = again(text), nlp(text)
    assert [(s.text, s.id_) for s in loaded.spans["skorvel"]] == \
        [(s.text, s.id_) for s in built.spans["skorvel"]]
    assert len(loaded.ents) == 5
    bare = spacy.blank("en")
    bare.add_pipe("skorvel_entities", config={"normalise": "punctuation"})
    with pytest.raises(ValueError, match="built with normalisation 'casefold,punctuation'"):
        bare.get_pipe("skorvel_entities").from_bytes(nlp.get_pipe("skorvel_entities").to_bytes())


def test_agrees_with_the_entity_ruler_on_the_same_tokens():
    texts = [TEXT, "new york, NEW YORK TIMES and paris.", "St. Louis; st . louis", "Yorkshire York"]
    ours = pipeline(write_ents=True, normalise="none", tokenize_entities=True, case="ignore")
    ruler_nlp = spacy.blank("en")
    ruler = ruler_nlp.add_pipe("entity_ruler", config={"phrase_matcher_attr": "LOWER"})
    ruler.add_patterns([{"label": p.get("label", "ENTITY"), "pattern": n, "id": p["id"]}
                        for n, p in PLACES])
    for text in texts:
        assert [(e.start, e.end, e.label_, e.id_) for e in ours(text).ents] == \
            [(e.start, e.end, e.label_, e.ent_id_) for e in ruler_nlp(text).ents], text


def test_entities_from_a_gazetteer_file_saved_with_the_pipeline(tmp_path):
    from skorvel_scan.gazetteer_file.build import build_file
    rows = ["name\tid\tlabel"] + ["%s\t%s\t%s" % (n, p["id"], p.get("label", "")) for n, p in PLACES]
    (tmp_path / "places.tsv").write_text("\n".join(rows) + "\n", encoding="utf-8")
    build_file(str(tmp_path / "places.tsv"), str(tmp_path / "places.skg"))
    built = pipeline(write_ents=True)
    nlp = spacy.blank("en")
    nlp.add_pipe("skorvel_entities", config={"write_ents": True}).open_file(str(tmp_path / "places.skg"))

    def found(pipe):
        doc = pipe(TEXT)
        return ([(s.text, s.id_, s.start) for s in doc.spans["skorvel"]],
                [(e.text, e.start) for e in doc.ents])

    # An empty label column reads as no label: the default, as in memory.
    assert found(nlp) == found(built)
    nlp.to_disk(str(tmp_path / "nlp"))
    saved = tmp_path / "nlp" / "skorvel_entities"
    assert sorted(p.name for p in saved.iterdir()) == ["gazetteer.skg"]
    assert found(spacy.load(str(tmp_path / "nlp"))) == found(built)
    # Saved again over a tagger's folder, and back: one form at a time.
    built.to_disk(str(tmp_path / "nlp"))
    assert sorted(p.name for p in saved.iterdir()) == ["tagger.skvtag"]
    with pytest.raises(ValueError, match="to_disk"):
        nlp.get_pipe("skorvel_entities").to_bytes()
    other = spacy.blank("en")
    other.add_pipe("skorvel_entities", config={"case": "exact"})
    with pytest.raises(ValueError, match="case policy"):
        other.get_pipe("skorvel_entities").open_file(str(tmp_path / "places.skg"))
