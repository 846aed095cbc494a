// Catches an exception thrown while a screen draws, so the rest of the application stays: the
// screen's place shows a plain sentence, the error's own text folded under "Details", and a way
// back to the Dashboard or another try.
import { AlertTriangleIcon } from 'lucide-react';
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { Button } from '@/components/ui/button';
import { errorText } from '@/lib/errors';

type Props = { children: ReactNode; onBack: () => void };
type State = { error: unknown; failed: boolean };

export class ScreenErrorBoundary extends Component<Props, State> {
  state: State = { error: null, failed: false };

  static getDerivedStateFromError(error: unknown): State {
    return { error, failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error('Screen failed to draw:', error, info.componentStack);
  }

  private retry = () => this.setState({ error: null, failed: false });

  private back = () => {
    this.retry();
    this.props.onBack();
  };

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div role="alert" className="flex h-full flex-col items-center justify-center gap-4 p-6 text-center">
        <AlertTriangleIcon className="size-10 text-destructive" />
        <h2 className="text-xl font-semibold">This screen could not be shown</h2>
        <p className="max-w-xl text-sm text-muted-foreground">
          Something went wrong while this screen was loading. Try again, or go back to the Dashboard.
        </p>
        <details className="w-full max-w-xl text-left text-xs text-muted-foreground">
          <summary className="cursor-pointer text-center">Details</summary>
          <pre className="mt-2 max-h-48 overflow-auto whitespace-pre-wrap break-words rounded-md bg-muted p-3 font-mono">
            {errorText(this.state.error)}
          </pre>
        </details>
        <div className="flex gap-2">
          <Button variant="outline" onClick={this.retry}>
            Try Again
          </Button>
          <Button onClick={this.back}>Back to Dashboard</Button>
        </div>
      </div>
    );
  }
}
