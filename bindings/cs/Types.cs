// The sequence type of generated data classes.
using System.Collections.Generic;

namespace KorvoNetworks.Types {
  public class Sequence<T> : List<T> {
    public Sequence() {
    }

    public Sequence(IEnumerable<T> items) : base(items) {
    }
  }
}
